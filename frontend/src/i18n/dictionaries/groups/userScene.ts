import type { Group } from '../types';

// The kinds of work the statistics group applications into.
export const userScene = {
  development: ['开发场景', 'Development'],
  communication: ['沟通场景', 'Messaging'],
  office: ['办公场景', 'Office work'],
  browsing: ['浏览场景', 'Browsing'],
  general: ['通用场景', 'General'],
} satisfies Group;
