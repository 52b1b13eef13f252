import type { Group } from '../types';

// What the local model's library was doing when a call failed, as its
// failures name it after the kind of failure.
export const libraryOperation = {
  load: ['加载 {path}', 'load {path}'],
  run: ['识别', 'run'],
  initBackends: ['初始化计算后端', 'init_backends_default'],
  modelGetDevice: ['读取计算设备', 'model_get_device'],
  sessionInit: ['创建识别会话', 'session init'],
  sessionLimits: ['读取识别会话的限制', 'session limits'],
} satisfies Group;
