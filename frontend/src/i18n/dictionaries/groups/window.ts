import type { Group } from '../types';

export const windowButtons = {
  minimize: ['最小化', 'Minimize'],
  maximize: ['最大化', 'Maximize'],
  close: ['关闭', 'Close'],
} satisfies Group;
