import type { Group } from '../types';

// Texts of this desktop and of the companion server's limits, beyond the
// product's list.
export const desktopTexts = {
  autoLaunchLinux: ['登录时启动', 'Start at login'],
  autoLaunchDescLinux: ['登录这个桌面时自动运行 Vokra', 'Runs Vokra automatically when you log in to this desktop'],
  serverLanguageNote: ['随附的伴随服务器只识别英语，所以这段中文音频的识别结果会和原话对不上。', 'The companion server that comes with Vokra recognises English only, so its text for this Chinese clip does not match what was said.'],
  serverNoCleanup: ['不可用：这台服务器没有开启 AI 整理，文字按原样识别结果输出', 'Unavailable: this server has no AI cleanup, so you get the raw transcript'],
  fallbackHintCopyFirst: ['没能自动插入。先在这里复制，再到要输入的位置粘贴。', 'Couldn\'t insert it automatically. Copy it here, then paste it where it should go.'],
  processingAiUnavailable: ['识别中…（AI 整理不可用）', 'Transcribing… (AI cleanup unavailable)'],
  serverNoCleanupSource: ['这台服务器没有开启 AI 整理，文字按原样输出。开启后改用下面选中的 AI 服务整理。', 'This server has no AI cleanup, so you get the raw transcript. Turn this on to clean up with the AI service selected below.'],
  inactiveServerNoCleanup: ['这台服务器没有开启 AI 整理，这些服务也暂不使用。开启上方的“使用自己的 AI 服务”即可用它们整理。', 'This server has no AI cleanup, and these services aren\'t used yet. Turn on “Use my own AI service” above to clean up with them.'],
  readySubHintNoTray: ['这个桌面没有托盘：关闭窗口只会把它最小化，Vokra 继续运行', 'This desktop has no tray: closing the window minimizes it, and Vokra keeps running'],
} satisfies Group;
