import type { Group } from '../types';

// The overlay pill's countdown in the last minute of a take.
export const recording = {
  remainingSeconds: ['还剩 {seconds} 秒', '{seconds}s left'],
} satisfies Group;
