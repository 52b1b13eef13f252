import type { Group } from '../types';

export const aiService = {
  subtitle: ['负责整理转写文字的大语言模型。每次录音都要等它，选快一点的模型更好。', 'The language model that cleans up your transcripts. Every take waits for it, so a fast model works best.'],
} satisfies Group;
