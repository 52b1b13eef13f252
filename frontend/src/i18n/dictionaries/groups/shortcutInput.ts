import type { Group } from '../types';

export const shortcutInput = {
  pressKeys: ['请按下快捷键…', 'Press the keys…'],
  clear: ['清除快捷键', 'Clear shortcut'],
  middleMouseWarning: ['鼠标中键也会触发点击，在浏览器里可能打开链接或开始滚动', 'The middle mouse button still clicks too, which can open links or start scrolling in browsers'],
  conflictOther: ['这个组合已被其他程序占用，请换一个', 'Another app already uses that combination; pick another'],
} satisfies Group;
