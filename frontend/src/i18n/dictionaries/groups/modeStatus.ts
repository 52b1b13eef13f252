import type { Group } from '../types';

// What a work mode reports as its detail or its reason for not being ready.
export const modeStatus = {
  doubao: ['豆包', 'Doubao'],
  qwen: ['千问', 'Qwen'],
  qwenRealtime: ['千问实时', 'Qwen Realtime'],
  qwenAudioStream: ['千问 Audio 3.0', 'Qwen Audio 3.0'],
  qwenOmni: ['千问 Omni', 'Qwen Omni'],
  modelNotDownloaded: ['所选模型还没有下载', 'The selected model hasn\'t been downloaded'],
  modelListUnavailable: ['读取本地模型列表失败', 'Couldn\'t read the local model list'],
  notConfigured: ['未配置', 'Not configured'],
  noAsrService: ['还没有配置语音识别服务', 'No speech recognition service configured'],
  noWorkspace: ['缺少业务空间 ID', 'Workspace ID missing'],
} satisfies Group;
