import type { Group } from '../types';

export const home = {
  title: ['欢迎使用 Vokra', 'Welcome to Vokra'],
  subtitle: ['按一下 {key} 开始说话，再按一下结束，文字会写到光标所在的位置', 'Press {key} to start talking and again to stop — your words land wherever the cursor is'],
  newUserHint: ['还没有记录。点进任意输入框，按 {key} 说一句话试试', 'Nothing here yet. Click into any text box, press {key} and say something'],
  statTotalTime: ['累计说话', 'Time dictating'],
  statChars: ['累计字数', 'Characters'],
  statSavedTime: ['节省时间', 'Time saved'],
  statSpeed: ['平均速度', 'Average speed'],
  unitHours: ['小时', 'h'],
  unitMinutes: ['分钟', 'min'],
  unitChars: ['字', 'chars'],
  unitCharsPerMinute: ['字/分钟', 'chars/min'],
  compactTenThousand: ['{value} 万', '{value} × 10,000'],
  compactThousand: ['{value} 千', '{value}K'],
} satisfies Group;
