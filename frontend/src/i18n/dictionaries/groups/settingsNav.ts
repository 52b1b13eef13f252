import type { Group } from '../types';

export const settingsNav = {
  general: ['通用', 'General'],
  appearance: ['外观', 'Appearance'],
  personalization: ['个性化', 'Personalization'],
  diagnostics: ['诊断与反馈', 'Diagnostics & feedback'],
} satisfies Group;
