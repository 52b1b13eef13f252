import type { Group } from '../types';

export const language = {
  auto: ['跟随系统', 'Follow system'],
  en: ['English', 'English'],
  zhCN: ['简体中文', '简体中文'],
} satisfies Group;
