import type { Group } from '../types';

// Platforms whose credentials the speech-service editor asks for.
export const asrPlatform = {
  doubao: ['火山引擎', 'Volcengine'],
  qwen: ['阿里云百炼', 'Alibaba Cloud Bailian'],
  mimo: ['小米', 'Xiaomi'],
  openaiCompat: ['OpenAI 兼容服务', 'OpenAI-compatible service'],
} satisfies Group;
