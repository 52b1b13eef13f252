// The two stored shortcut formats (key names joined by '+', accelerators),
// their normalisation and validation, and the equivalence test pages use to
// find clashes. The client's rules are stricter than the native hook's:
// every push-to-talk text accepted here is accepted there too.

import { translate } from '../i18n';
import { isKeyName, isModifier, isPrimaryKey, keyLabel, MODIFIER_ORDER, MOUSE_BUTTONS, modifierFamily, SHIFT_KEYS } from './keyNames';

export function splitShortcut(text: string | null | undefined): string[] {
  if (typeof text !== 'string') return [];
  return text
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part !== '');
}

const modifierRank = (name: string) => {
  const rank = (MODIFIER_ORDER as readonly string[]).indexOf(name);
  return rank < 0 ? MODIFIER_ORDER.length : rank;
};

export function normalizePttShortcut(input: string | readonly string[] | null | undefined): string {
  const parts = Array.isArray(input) ? input.map((p) => String(p).trim()).filter(Boolean) : splitShortcut(input as string);
  const unique = [...new Set(parts)];
  unique.sort((a, b) => modifierRank(a) - modifierRank(b) || (a < b ? -1 : a > b ? 1 : 0));
  return unique.join('+');
}

export interface PttValidationOptions {
  allowLegacyReservedKeys?: boolean;
}

/** The first reserved pattern that modifier families and a main key fall under, as a message. */
function reservedMessage(families: ReadonlySet<string>, main: string | undefined): string | null {
  if (main === undefined) return null;
  if (families.has('Control') && families.has('Alt') && main === 'Delete') return translate('shortcut.error.reservedCtrlAltDel');
  if (families.has('Meta')) return translate('shortcut.error.reservedWindows');
  if (families.has('Alt') && ['F4', 'Tab', 'Escape', 'Space'].includes(main)) return translate('shortcut.error.reservedAlt');
  if (families.has('Control') && main === 'Escape') return translate('shortcut.error.reservedCtrlEsc');
  return null;
}

export function validatePttShortcut(text: string | null | undefined, options: PttValidationOptions = {}): string | null {
  const raw = typeof text === 'string' ? text : '';
  const parts = splitShortcut(raw);
  if (parts.length === 0) return translate('shortcut.error.empty');
  // Parts dropped by splitting (two '+' in a row, a trailing '+') or repeated
  // names mean the text was not written by us.
  const rawParts = raw.split('+').map((p) => p.trim());
  if (rawParts.length !== parts.length || new Set(parts).size !== parts.length) return translate('shortcut.error.invalidFormat');
  const unknown = parts.find((part) => !isKeyName(part));
  if (unknown !== undefined) return translate('shortcut.error.unsupportedKey', { key: unknown });
  if (!options.allowLegacyReservedKeys && parts.some((part) => SHIFT_KEYS.has(part))) return translate('shortcut.error.shiftReserved');
  if (parts.length === 1) {
    const only = parts[0];
    if (only === 'MetaLeft' || only === 'MetaRight') return translate('shortcut.error.metaAlone');
    return isPrimaryKey(only) ? null : translate('shortcut.error.plainKeyAlone');
  }
  if (parts.some((part) => MOUSE_BUTTONS.has(part))) return translate('shortcut.error.mouseCombo');
  const modifiers = parts.filter(isModifier);
  const families = new Set(modifiers.map(modifierFamily));
  if (families.size !== modifiers.length) return translate('shortcut.error.sameModifierFamily');
  const mains = parts.filter((part) => !isModifier(part));
  if (mains.length > 1) return translate('shortcut.error.tooManyMainKeys');
  return reservedMessage(families, mains[0]);
}

const WORD_MAP: Readonly<Record<string, string>> = {
  ctrl: 'Control',
  control: 'Control',
  commandorcontrol: 'Control',
  super: 'Meta',
  win: 'Meta',
  windows: 'Meta',
  meta: 'Meta',
  alt: 'Alt',
  shift: 'Shift',
  return: 'Enter',
  up: 'ArrowUp',
  down: 'ArrowDown',
  left: 'ArrowLeft',
  right: 'ArrowRight',
};

/** Rule 9 alone, for any stored text in either format. */
export function reservedShortcutError(text: string | null | undefined): string | null {
  const parts = splitShortcut(text).map((part) => {
    const mapped = WORD_MAP[part.toLowerCase()] ?? part;
    return isModifier(mapped) ? modifierFamily(mapped) : mapped;
  });
  if (parts.length === 1) return null;
  const families = new Set(parts.filter((p) => ['Control', 'Meta', 'Alt', 'Shift'].includes(p)));
  const main = parts.find((p) => !['Control', 'Meta', 'Alt', 'Shift'].includes(p));
  return reservedMessage(families, main);
}

export interface KeyEventLike {
  code: string;
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const ACCELERATOR_KEYS: Readonly<Record<string, string>> = {
  ' ': 'Space',
  Spacebar: 'Space',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Escape: 'Escape',
  Esc: 'Escape',
  Enter: 'Return',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Tab: 'Tab',
};

export function shortcutFromKeyEvent(event: KeyEventLike, options: { comboOnly?: boolean } = {}): string | null {
  const words: string[] = [];
  if (event.ctrlKey || event.metaKey) words.push('CommandOrControl');
  if (event.altKey) words.push('Alt');
  if (event.shiftKey) words.push('Shift');
  const isModifierPress = ['Control', 'Alt', 'Shift', 'Meta', 'OS'].includes(event.key);
  if (!isModifierPress && words.length > 0) {
    const main = ACCELERATOR_KEYS[event.key] ?? (event.key.length === 1 ? event.key.toUpperCase() : event.key);
    return [...words, main].join('+');
  }
  if (!options.comboOnly && isPrimaryKey(event.code)) return event.code;
  return null;
}

const ACCELERATOR_MAIN: Readonly<Record<string, string>> = {
  Enter: 'Return',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
};

function acceleratorMainKey(name: string): string {
  const letterOrDigit = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(name);
  if (letterOrDigit) return letterOrDigit[1] ?? letterOrDigit[2];
  return ACCELERATOR_MAIN[name] ?? name;
}

const CANONICAL_WORDS: Readonly<Record<string, string>> = {
  Ctrl: 'CommandOrControl',
  Control: 'CommandOrControl',
  Command: 'CommandOrControl',
  Meta: 'CommandOrControl',
  Enter: 'Return',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
};
const CANONICAL_RANK: Readonly<Record<string, number>> = { CommandOrControl: 0, Alt: 1, Shift: 2 };

function canonicalAccelerator(text: string): string {
  const parts = splitShortcut(text).map((part) => CANONICAL_WORDS[part] ?? part);
  parts.sort((a, b) => (CANONICAL_RANK[a] ?? 3) - (CANONICAL_RANK[b] ?? 3) || (a < b ? -1 : a > b ? 1 : 0));
  return parts.join('+');
}

/** The accelerator a push-to-talk combination also stands for, or null. */
function pttAsAccelerator(ptt: string): string | null {
  if (validatePttShortcut(ptt, { allowLegacyReservedKeys: true }) !== null) return null;
  const parts = splitShortcut(ptt);
  const mains = parts.filter((part) => !isModifier(part));
  if (mains.length !== 1) return null;
  const families = new Set(parts.filter(isModifier).map(modifierFamily));
  if (families.has('Control') && families.has('Meta')) return null;
  const words: string[] = [];
  if (families.has('Control') || families.has('Meta')) words.push('CommandOrControl');
  if (families.has('Alt')) words.push('Alt');
  if (families.has('Shift')) words.push('Shift');
  return [...words, acceleratorMainKey(mains[0])].join('+');
}

export function shortcutsEquivalent(ptt: string | null | undefined, other: string | null | undefined): boolean {
  const p = typeof ptt === 'string' ? ptt : '';
  const o = typeof other === 'string' ? other : '';
  if (splitShortcut(p).length === 0 || splitShortcut(o).length === 0) return false;
  const oTrim = o.trim();
  if (isPrimaryKey(oTrim) && splitShortcut(p).includes(oTrim)) return true;
  if (normalizePttShortcut(p) === normalizePttShortcut(o)) return true;
  const accelerator = pttAsAccelerator(p);
  return accelerator !== null && canonicalAccelerator(accelerator) === canonicalAccelerator(o);
}

export function pttShortcutLabels(text: string | null | undefined): string[] {
  return splitShortcut(normalizePttShortcut(text ?? '')).map(keyLabel);
}

const DISPLAY_WORDS: Readonly<Record<string, string>> = {
  CommandOrControl: 'Ctrl',
  Control: 'Ctrl',
  Ctrl: 'Ctrl',
  Alt: 'Alt',
  Shift: 'Shift',
  Space: 'Space',
  Return: 'Enter',
};

export function shortcutDisplayParts(value: string | null | undefined): string[] {
  const text = typeof value === 'string' ? value.trim() : '';
  if (text === '') return [];
  if (isPrimaryKey(text)) return [keyLabel(text)];
  return splitShortcut(text).map((part) => DISPLAY_WORDS[part] ?? part);
}

export function shiftShortcutWarning(text: string | null | undefined): string | null {
  const names = splitShortcut(normalizePttShortcut(text ?? ''));
  return names.some((name) => SHIFT_KEYS.has(name)) ? translate('shortcut.warning.shiftNoLongerSupported') : null;
}
