import type { Group } from '../types';

// Latency grades of a connection test.
export const grade = {
  instant: ['极速', 'Instant'],
  fast: ['快', 'Fast'],
  normal: ['正常', 'Normal'],
  slow: ['偏慢', 'Slow'],
  tooSlow: ['太慢', 'Too slow'],
  tested: ['可用', 'Works'],
} satisfies Group;
