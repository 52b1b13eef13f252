import type { Group } from '../types';

export const nav = {
  home: ['首页', 'Home'],
  history: ['历史记录', 'History'],
  voiceEngine: ['语音引擎', 'Voice engine'],
  hotwords: ['热词与文本', 'Hotwords & text'],
  aiInstructions: ['AI 整理', 'AI cleanup'],
  aiService: ['AI 服务', 'AI service'],
  settings: ['设置', 'Settings'],
  about: ['关于', 'About'],
} satisfies Group;
