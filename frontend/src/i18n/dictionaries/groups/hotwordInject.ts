import type { Group } from '../types';

export const hotwordInject = {
  title: ['把热词发给 AI', 'Send hotwords to the AI'],
  desc: ['把你的热词列表加进整理提示词，让 AI 按你的写法拼写这些词。', 'Adds your hotword list to the cleanup prompt so the AI spells those terms the way you do.'],
} satisfies Group;
