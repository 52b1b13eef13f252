import type { Group } from '../types';

// Time ranges of the usage statistics.
export const range = {
  today: ['今天', 'Today'],
  '7d': ['7 天', '7 days'],
  '30d': ['30 天', '30 days'],
  all: ['全部', 'All time'],
} satisfies Group;
