// Key names are the codes a page's keyboard events report, plus names of our
// own for mouse buttons; the native hook uses the same names and codes.

import { translate } from '../i18n';

const F_KEYS = Array.from({ length: 24 }, (_, i) => [`F${i + 1}`, 112 + i] as const);

/** Keys that may stand alone as a push-to-talk, hands-free or AI-toggle key. */
export const PRIMARY_KEY_CODES: ReadonlyMap<string, number> = new Map<string, number>([
  ['AltLeft', 164],
  ['AltRight', 165],
  ['ControlLeft', 162],
  ['ControlRight', 163],
  ['ShiftLeft', 160],
  ['ShiftRight', 161],
  ['CapsLock', 20],
  ['Space', 32],
  ['ContextMenu', 93],
  ['Pause', 19],
  ['ScrollLock', 145],
  ['Insert', 45],
  ['XButton1', 5],
  ['XButton2', 6],
  ['MButton', 4],
  ['BrowserBack', 166],
  ['BrowserForward', 167],
  ...F_KEYS,
]);

const LETTERS = Array.from({ length: 26 }, (_, i) => [`Key${String.fromCharCode(65 + i)}`, 65 + i] as const);
const DIGITS = Array.from({ length: 10 }, (_, i) => [`Digit${i}`, 48 + i] as const);

/** Keys accepted only inside a combination (or, for Meta, as a modifier). */
export const COMBINATION_KEY_CODES: ReadonlyMap<string, number> = new Map<string, number>([
  ...LETTERS,
  ...DIGITS,
  ['Backspace', 8],
  ['Tab', 9],
  ['Enter', 13],
  ['Escape', 27],
  ['PageUp', 33],
  ['PageDown', 34],
  ['End', 35],
  ['Home', 36],
  ['ArrowLeft', 37],
  ['ArrowUp', 38],
  ['ArrowRight', 39],
  ['ArrowDown', 40],
  ['Delete', 46],
  ['MetaLeft', 91],
  ['MetaRight', 92],
]);

export const MODIFIER_ORDER = [
  'ControlLeft',
  'ControlRight',
  'MetaLeft',
  'MetaRight',
  'AltLeft',
  'AltRight',
  'ShiftLeft',
  'ShiftRight',
] as const;

export const MOUSE_BUTTONS: ReadonlySet<string> = new Set(['XButton1', 'XButton2', 'MButton']);
export const SHIFT_KEYS: ReadonlySet<string> = new Set(['ShiftLeft', 'ShiftRight']);
/** Hands-free keys whose presses the in-window fallback keeps from the page. */
export const KEPT_HANDS_FREE_KEYS: ReadonlySet<string> = new Set([
  'AltLeft',
  'AltRight',
  'ControlLeft',
  'ControlRight',
  'ShiftLeft',
  'ShiftRight',
]);

const MODIFIERS: ReadonlySet<string> = new Set(MODIFIER_ORDER);

export const isPrimaryKey = (name: string) => PRIMARY_KEY_CODES.has(name);
export const isKeyName = (name: string) => PRIMARY_KEY_CODES.has(name) || COMBINATION_KEY_CODES.has(name);
export const isModifier = (name: string) => MODIFIERS.has(name);

/** The virtual-key code of a name, 0 for a name without one. */
export function keyCode(name: string): number {
  return PRIMARY_KEY_CODES.get(name) ?? COMBINATION_KEY_CODES.get(name) ?? 0;
}

/** "Control", "Alt", "Shift" or "Meta" for a modifier; the name for anything else. */
export function modifierFamily(name: string): string {
  return name.replace(/(Left|Right)$/, '');
}

const DICTIONARY_LABELS: ReadonlySet<string> = new Set([
  'AltLeft',
  'AltRight',
  'ControlLeft',
  'ControlRight',
  'ShiftLeft',
  'ShiftRight',
  'MetaLeft',
  'MetaRight',
  'Space',
  'ContextMenu',
  'XButton1',
  'XButton2',
  'MButton',
  'BrowserBack',
  'BrowserForward',
]);

const FIXED_LABELS: Readonly<Record<string, string>> = {
  CapsLock: 'Caps Lock',
  Escape: 'Esc',
  ArrowUp: '↑',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowRight: '→',
  PageUp: 'Page Up',
  PageDown: 'Page Down',
};

export function keyLabel(name: string): string {
  if (DICTIONARY_LABELS.has(name)) return translate(`keyName.${name}`);
  if (Object.prototype.hasOwnProperty.call(FIXED_LABELS, name)) return FIXED_LABELS[name];
  const letterOrDigit = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(name);
  if (letterOrDigit) return letterOrDigit[1] ?? letterOrDigit[2];
  return name;
}
