import type { Group } from '../types';

// Labels of keys whose code name is not what a user would call them.
export const keyName = {
  AltLeft: ['左 Alt', 'Left Alt'],
  AltRight: ['右 Alt', 'Right Alt'],
  ControlLeft: ['左 Ctrl', 'Left Ctrl'],
  ControlRight: ['右 Ctrl', 'Right Ctrl'],
  ShiftLeft: ['左 Shift', 'Left Shift'],
  ShiftRight: ['右 Shift', 'Right Shift'],
  MetaLeft: ['左 Win', 'Left Win'],
  MetaRight: ['右 Win', 'Right Win'],
  Space: ['空格', 'Space'],
  ContextMenu: ['菜单键', 'Menu key'],
  XButton1: ['鼠标侧键1（后退）', 'Side button 1 (Back)'],
  XButton2: ['鼠标侧键2（前进）', 'Side button 2 (Forward)'],
  MButton: ['鼠标中键', 'Middle mouse button'],
  BrowserBack: ['鼠标侧键（后退键）', 'Browser Back key'],
  BrowserForward: ['鼠标侧键（前进键）', 'Browser Forward key'],
  'mac.AltLeft': ['左 Option', 'Left Option'],
  'mac.AltRight': ['右 Option', 'Right Option'],
  'mac.ControlLeft': ['左 Control', 'Left Control'],
  'mac.ControlRight': ['右 Control', 'Right Control'],
  'mac.ShiftLeft': ['左 Shift', 'Left Shift'],
  'mac.ShiftRight': ['右 Shift', 'Right Shift'],
  'mac.MetaLeft': ['左 Command', 'Left Command'],
  'mac.MetaRight': ['右 Command', 'Right Command'],
  'mac.Fn': ['Fn', 'Fn'],
} satisfies Group;
