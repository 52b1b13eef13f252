import type { Group } from '../types';

// The companion server's connection, as the sidebar's status icon and the
// voice-engine badge name it.
export const connection = {
  connected: ['后端已连接', 'Backend connected'],
  connecting: ['连接中…', 'Connecting…'],
  disconnected: ['后端未连接', 'Backend not connected'],
  error: ['连接失败', 'Connection failed'],
  asrNotReady: ['语音识别未就绪', 'Speech recognition not ready'],
  socketRefused: ['听写连接被拒绝', 'Dictation connection refused'],
  notVokra: ['不是 Vokra 服务', 'No Vokra service'],
} satisfies Group;
