import type { Group } from '../types';

export const aiInstructions = {
  subtitle: ['决定转写文字如何整理：总开关、预设、上下文，以及针对不同程序的规则。', 'Decide how transcripts are cleaned up: the switch, presets, context and per-app rules.'],
  requiresAiCleanup: ['开启 AI 整理后才能使用。', 'Turn on AI cleanup to use this.'],
  conflictPtt: ['与按住说话快捷键相同，请换一个键。', 'Same as the Push-to-talk shortcut. Pick another key.'],
  conflictHandsFree: ['与免提快捷键相同，请换一个键。', 'Same as the Hands-free shortcut. Pick another key.'],
} satisfies Group;
