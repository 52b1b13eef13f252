import type { Group } from '../types';

// The credential a speech service's native code says is missing. The legacy
// console's "Access Token" has no key here: it keeps the console's name.
export const credentialName = {
  apiKey: ['API 密钥', 'API Key'],
} satisfies Group;
