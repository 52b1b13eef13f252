import type { Group } from '../types';

// The names of what a backup holds, by the keys the native layer writes in
// its failures ("{collection}"). The English is the key itself: an English
// page shows the native text word for word.
export const collectionName = {
  appSettings: ['设置', 'appSettings'],
  history: ['历史记录', 'history'],
  manualCorrections: ['纠错记录', 'manualCorrections'],
  feedbackQueue: ['待发送的反馈', 'feedbackQueue'],
  promptPresets: ['整理预设', 'promptPresets'],
  appPromptRules: ['按程序定制规则', 'appPromptRules'],
} satisfies Group;
