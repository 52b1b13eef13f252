import type { Group } from '../types';

// The same connection states as short badges (voice-engine page).
export const status = {
  connected: ['已连接', 'Connected'],
  connecting: ['连接中', 'Connecting'],
  disconnected: ['未连接', 'Not connected'],
  error: ['连接失败', 'Connection failed'],
} satisfies Group;
