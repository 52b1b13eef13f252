import type { Group } from '../types';

// Display names of the built-in cleanup presets, by preset id.
export const builtinPreset = {
  intent: ['意图整理', 'Intent cleanup'],
  faithful: ['忠实整理', 'Faithful cleanup'],
  zh2en: ['中翻英忠实校对', 'Chinese to English'],
  casual: ['口语化整理', 'Conversational cleanup'],
} satisfies Group;
