import type { Group } from '../types';

export const duration = {
  seconds: ['{count} 秒', '{count}s'],
  minutes: ['{count} 分钟', '{count} min'],
  minutesSeconds: ['{minutes} 分 {seconds} 秒', '{minutes} min {seconds}s'],
} satisfies Group;
