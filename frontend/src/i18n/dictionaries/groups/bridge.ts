import type { Group } from '../types';

// The main window's notice while it cannot reach the native program.
export const bridge = {
  unreachableTitle: ['无法连接 Vokra', 'Cannot reach Vokra'],
  unreachableDetail: ['此窗口无法连接到 Vokra 程序，正在持续重试，程序响应后会自动恢复。', 'This window cannot connect to the Vokra program. It keeps trying and carries on as soon as the program answers.'],
} satisfies Group;
