import type { Group } from '../types';

// Why a shortcut is refused, and how an empty one reads.
export const shortcut = {
  notSet: ['未设置', 'Not set'],
  'error.empty': ['请按下一个键或组合键', 'Press a key or a combination'],
  'error.invalidFormat': ['快捷键格式不正确', 'That shortcut isn\'t in a valid format'],
  'error.unsupportedKey': ['不支持 {key} 这个键', 'The key {key} isn\'t supported'],
  'error.metaAlone': ['Win 键单独使用会打开开始菜单，请和其他键组合', 'The Win key alone opens the Start menu; combine it with another key'],
  'error.plainKeyAlone': ['普通键单独使用会影响打字，请加上 Ctrl 或 Alt，或改用右 Ctrl、F13 这类键', 'A plain key alone would get in the way of typing. Add Ctrl or Alt, or use a key like Right Ctrl or F13'],
  'error.plainKeyAloneMac': ['普通键单独使用会影响打字，请加上修饰键，或改用右 Command、Fn 这类键', 'A plain key alone would get in the way of typing. Add a modifier, or use a key like Right Command or Fn'],
  'error.mouseCombo': ['鼠标按键只能单独使用，不能和键盘组合', 'Mouse buttons work only on their own, not in a combination'],
  'error.sameModifierFamily': ['不能同时用左右两个相同的修饰键', 'Don\'t combine the left and right versions of the same modifier'],
  'error.tooManyMainKeys': ['组合里只能有一个非修饰键', 'A combination can have only one non-modifier key'],
  'error.needModifier': ['请至少加一个 Ctrl、Alt 或 Shift', 'Add at least one of Ctrl, Alt or Shift'],
  'error.needModifierMac': ['请至少加一个 ⌘、⌥、⌃ 或 ⇧', 'Add at least one of ⌘, ⌥, ⌃ or ⇧'],
  'error.needTwoModifiers': ['这个键需要至少两个修饰键一起按', 'This key needs at least two modifiers with it'],
  'error.reservedCtrlAltDel': ['Ctrl+Alt+Delete 是系统保留的组合', 'Ctrl+Alt+Delete is reserved by the system'],
  'error.reservedWindows': ['Win 键组合由 Windows 保留，请换一个', 'Win key combinations are reserved by Windows; pick another'],
  'error.reservedAlt': ['Alt+F4、Alt+Tab、Alt+Esc、Alt+空格是系统组合，请换一个', 'Alt+F4, Alt+Tab, Alt+Esc and Alt+Space belong to the system; pick another'],
  'error.reservedCtrlEsc': ['Ctrl+Esc 会打开开始菜单，请换一个', 'Ctrl+Esc opens the Start menu; pick another'],
  'warning.shiftNoLongerSupported': ['Shift 键已不再支持用于按住说话，现有设置仍可用，建议换成右 Ctrl', 'Shift is no longer supported for push to talk. Your current setting still works, but Right Ctrl is a better choice'],
  'warning.shiftNoLongerSupportedMac': ['Shift 键已不再支持用于按住说话，现有设置仍可用，建议换成右 Command', 'Shift is no longer supported for push to talk. Your current setting still works, but Right Command is a better choice'],
  'error.shiftReserved': ['Shift 常用于输入大写和切换输入法，不能用于按住说话', 'Shift is used for capitals and switching input methods, so it can\'t be the push-to-talk key'],
  'error.shiftReservedMac': ['Shift 常用于输入大写和切换输入法，不能用于按住说话', 'Shift is used for capitals and switching input sources, so it can\'t be the push-to-talk key'],
  'error.reservedMac': ['这个组合由 macOS 保留，请换一个', 'That combination is reserved by macOS; pick another'],
  'error.macSingleModifierReserved': ['这个修饰键单独使用由 macOS 保留，请换一个', 'macOS reserves that modifier on its own; pick another'],
} satisfies Group;
