import type { Group } from '../types';

export const time = {
  justNow: ['刚刚', 'just now'],
} satisfies Group;
