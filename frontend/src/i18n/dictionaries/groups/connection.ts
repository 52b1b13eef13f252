import type { Group } from '../types';

// The companion server's connection, as the sidebar's status icon names it.
export const connection = {
  connected: ['后端已连接', 'Backend connected'],
  connecting: ['连接中…', 'Connecting…'],
  disconnected: ['后端未连接', 'Backend not connected'],
  error: ['连接失败', 'Connection failed'],
} satisfies Group;
