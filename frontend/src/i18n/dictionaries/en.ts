// English texts; a key missing here falls back to the Chinese text.
export const en: Record<string, string> = {
  'language.auto': 'Follow system',
  'language.zhCN': '简体中文',
  'language.en': 'English',
  'common.loading': 'Loading…',
  'common.unknownReason': 'unknown reason',
  'about.title': 'About',
  'about.tagline': 'Hold a key, speak, and your words land at the cursor',
};
