import type { Group } from '../types';

// The diagnostics page's own check of the companion server.
export const diagnosticsPage = {
  server: ['后端服务器', 'Companion server'],
  serverOk: ['可以访问（{url}）', 'Reachable ({url})'],
  serverFailed: ['无法访问：{message}', 'Unreachable: {message}'],
} satisfies Group;
