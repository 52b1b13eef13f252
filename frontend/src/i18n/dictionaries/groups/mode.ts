import type { Group } from '../types';

// Work-mode names and the sidebar status icon's tooltips.
export const mode = {
  server: ['服务器模式', 'Server mode'],
  cloudApi: ['云端 API 模式', 'Cloud API mode'],
  local: ['本地模式', 'Local mode'],
  tooltipDetail: ['{mode}：{detail}', '{mode}: {detail}'],
  tooltipNotReady: ['{mode}：还不能用——{reason}', '{mode}: not ready — {reason}'],
  notReadyFallback: ['设置还没完成', 'setup isn\'t finished'],
} satisfies Group;
