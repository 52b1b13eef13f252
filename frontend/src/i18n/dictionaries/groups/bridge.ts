import type { Group } from '../types';

// The main window's notice while it cannot reach the native program, or
// after another page took its connection over.
export const bridge = {
  unreachableTitle: ['无法连接 Vokra', 'Cannot reach Vokra'],
  unreachableDetail: ['此窗口无法连接到 Vokra 程序，正在持续重试，程序响应后会自动恢复。', 'This window cannot connect to the Vokra program. It keeps trying and carries on as soon as the program answers.'],
  replacedTitle: ['此窗口已被取代', 'This window was replaced'],
  replacedDetail: ['Vokra 已在另一个窗口中打开，此窗口已停止连接。请关闭它，使用另一个窗口。', 'Vokra is open in another window, so this one has stopped connecting. Close it and use the other one.'],
} satisfies Group;
