import type { Group } from '../types';

// The language-model editor's key field.
export const aiEditor = {
  apiKey: ['API 密钥', 'API key'],
  showKey: ['显示密钥', 'Show key'],
  hideKey: ['隐藏密钥', 'Hide key'],
} satisfies Group;
