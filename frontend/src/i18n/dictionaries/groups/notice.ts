import type { Group } from '../types';

export const notice = {
  dismiss: ['不再显示这条通知', 'Dismiss this notice'],
} satisfies Group;
