import type { Group } from '../types';

export const titleBar = {
  aiCleanup: ['AI 整理', 'AI cleanup'],
  aiCleanupToggle: ['开关 AI 整理', 'Turn AI cleanup on or off'],
  presetTooltip: ['当前预设：{name}', 'Current preset: {name}'],
  defaultPreset: ['默认预设', 'Default preset'],
} satisfies Group;
