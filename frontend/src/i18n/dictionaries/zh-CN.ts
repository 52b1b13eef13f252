// Simplified Chinese texts; the fallback language, so it holds every key.
export const zhCN: Record<string, string> = {
  'language.auto': '跟随系统',
  'language.zhCN': '简体中文',
  'language.en': 'English',
  'common.loading': '加载中…',
  'common.unknownReason': '未知原因',
  'about.title': '关于',
  'about.tagline': '按住说话，松开即写，文字直达光标处',
};
