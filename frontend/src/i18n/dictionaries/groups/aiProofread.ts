import type { Group } from '../types';

// The AI cleanup card: its switch, toggle key and minimum length.
export const aiProofread = {
  onDesc: ['去掉口头禅和重复，修正识别错误和标点，再按当前预设整理成文。', 'Removes fillers and repeats, fixes misheard words and punctuation, then shapes the text with the current preset.'],
  offDesc: ['已关闭：直接输出原始转写，速度最快（极速模式）。', 'Off: you get the raw transcript, as fast as possible (Fast mode).'],
  shortcutLabel: ['开关 AI 整理的快捷键', 'AI cleanup on/off key'],
  shortcutDesc: ['随时按下即可开启或关闭 AI 整理，悬浮窗会提示当前状态。', 'Press it any time to turn AI cleanup on or off; the overlay shows which.'],
  shortcutConflictPtt: ['与按住说话快捷键相同，请换一个键。', 'Same as the Push-to-talk shortcut. Pick another key.'],
  shortcutConflictHandsFree: ['与免提快捷键相同，请换一个键。', 'Same as the Hands-free shortcut. Pick another key.'],
  shortcutConflictPreset: ['这个键已用于切换 AI 整理预设，请换一个。', 'That key already switches AI cleanup presets. Pick another one.'],
  minDurationLabel: ['最短整理时长', 'Minimum length'],
  minDurationDesc: ['短于这个时长的录音跳过 AI 整理，短句会立刻返回。设为 0 则每次都整理。', 'Takes shorter than this skip AI cleanup, so short phrases come back at once. 0 cleans up every take.'],
  minDurationOff: ['0 = 不限制', '0 = no minimum'],
  minDurationDefaultHint: ['每次都整理', 'Every take'],
  minDurationActiveHint: ['短于 {seconds} 秒不整理', 'Under {seconds}s skipped'],
  minDurationDisabled: ['开启 AI 整理后才能设置。', 'Turn on AI cleanup to set this.'],
  seconds: ['秒', 'seconds'],
} satisfies Group;
