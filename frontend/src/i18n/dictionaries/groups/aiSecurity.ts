import type { Group } from '../types';

// Warnings about where a language-model key is sent.
export const aiSecurity = {
  keyUnencrypted: ['这个地址使用 http://，密钥会以明文经网络发送。请改用 https://，或只连接本机服务。', 'This address uses http://, so the key travels over the network unencrypted. Use https://, or connect only to a service on this computer.'],
} satisfies Group;
