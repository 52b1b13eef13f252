import type { Group } from '../types';

// Refusal of a companion address that is not a web address.
export const serverAddress = {
  notHttp: ['服务器地址必须以 http:// 或 https:// 开头', 'The server address must start with http:// or https://'],
} satisfies Group;
