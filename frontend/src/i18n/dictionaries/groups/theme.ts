import type { Group } from '../types';

export const theme = {
  light: ['浅色', 'Light'],
  dark: ['深色', 'Dark'],
  warm: ['暖色', 'Warm'],
  teal: ['青绿', 'Teal'],
  tealDark: ['青绿深色', 'Teal dark'],
} satisfies Group;
