import type { Group } from '../types';

export const voiceEngine = {
  subtitle: ['选择语音的识别方式，再配置对应的服务。', 'Choose how speech is recognized, then configure that service.'],
  advanced: ['高级设置', 'Advanced'],
  advancedDesc: ['识别语言 · 计算后端 · 模型常驻 · 存储位置', 'Recognition language · Compute backend · Keeping the model loaded · Storage location'],
} satisfies Group;
