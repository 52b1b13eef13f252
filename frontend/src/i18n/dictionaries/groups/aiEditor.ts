import type { Group } from '../types';

// The editors' key fields: the language model's, and the speech service's,
// its English label as the providers' consoles write it.
export const aiEditor = {
  apiKey: ['API 密钥', 'API key'],
  speechKey: ['API 密钥', 'API Key'],
  showKey: ['显示密钥', 'Show key'],
  hideKey: ['隐藏密钥', 'Hide key'],
} satisfies Group;
