import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage, translate } from '../i18n';
import { CaptureOwner } from './captureOwner';
import { keyLabel } from './keyNames';
import { keyEvent } from './testKeys';
import {
  normalizePttShortcut,
  reservedShortcutError,
  shiftShortcutWarning,
  shortcutDisplayParts,
  shortcutFromKeyEvent,
  shortcutsEquivalent,
  splitShortcut,
  validatePttShortcut,
} from './shortcutModel';

afterEach(() => setLanguage('zh-CN'));

const msg = (key: string, params?: Record<string, unknown>) => translate(`shortcut.error.${key}`, params);

describe('validatePttShortcut', () => {
  it.each([
    ['', 'empty'],
    ['  + ', 'empty'],
    ['A++B', 'invalidFormat'],
    ['ControlLeft+', 'invalidFormat'],
    ['ControlLeft+ControlLeft', 'invalidFormat'],
    ['Foo', 'unsupportedKey'],
    ['ControlLeft+Foo+Bar', 'unsupportedKey'],
    ['ShiftRight', 'shiftReserved'],
    ['MetaLeft', 'metaAlone'],
    ['KeyA', 'plainKeyAlone'],
    ['Enter', 'plainKeyAlone'],
    ['ControlLeft+XButton1', 'mouseCombo'],
    ['ControlLeft+ControlRight', 'sameModifierFamily'],
    ['ControlLeft+KeyA+KeyB', 'tooManyMainKeys'],
    ['ControlLeft+AltLeft+Delete', 'reservedCtrlAltDel'],
    ['MetaLeft+KeyD', 'reservedWindows'],
    ['AltLeft+F4', 'reservedAlt'],
    ['AltRight+Space', 'reservedAlt'],
    ['ControlLeft+Escape', 'reservedCtrlEsc'],
  ])('%j → %s', (text, key) => {
    const expected = key === 'unsupportedKey' ? msg(key, { key: 'Foo' }) : msg(key);
    expect(validatePttShortcut(text)).toBe(expected);
  });

  it.each(['ControlRight', 'AltRight', 'F13', 'MButton', 'ControlLeft+KeyQ', 'ControlLeft+MetaLeft', 'AltLeft+ControlLeft'])(
    '%j is valid',
    (text) => expect(validatePttShortcut(text)).toBeNull(),
  );

  it('lets an existing Shift setting through only with the legacy allowance', () => {
    expect(validatePttShortcut('ShiftRight', { allowLegacyReservedKeys: true })).toBeNull();
    expect(shiftShortcutWarning('ShiftRight')).toBe(translate('shortcut.warning.shiftNoLongerSupported'));
    expect(shiftShortcutWarning('ControlRight')).toBeNull();
  });
});

describe('normalisation and display', () => {
  it.each([
    ['KeyQ+ControlLeft', 'ControlLeft+KeyQ'],
    [' ShiftLeft + AltLeft+ControlRight ', 'ControlRight+AltLeft+ShiftLeft'],
    ['KeyB+KeyA+KeyA', 'KeyA+KeyB'],
    ['', ''],
  ])('%j → %j', (text, normal) => expect(normalizePttShortcut(text)).toBe(normal));

  it('normalises a list of names the same way as text', () => {
    expect(normalizePttShortcut(['KeyQ', 'ControlLeft'])).toBe('ControlLeft+KeyQ');
    expect(splitShortcut('a + +b')).toEqual(['a', 'b']);
  });

  it('labels keys in the UI language', () => {
    setLanguage('en');
    expect(['AltRight', 'KeyQ', 'Digit5', 'ArrowUp', 'CapsLock', 'F13', 'Mystery'].map(keyLabel)).toEqual([
      'Right Alt',
      'Q',
      '5',
      '↑',
      'Caps Lock',
      'F13',
      'Mystery',
    ]);
    expect(shortcutDisplayParts('CommandOrControl+Shift+Return')).toEqual(['Ctrl', 'Shift', 'Enter']);
    expect(shortcutDisplayParts('AltRight')).toEqual(['Right Alt']);
    expect(shortcutDisplayParts('')).toEqual([]);
  });
});

describe('reservedShortcutError', () => {
  it.each([
    ['Alt+F4', 'reservedAlt'],
    ['Ctrl+Alt+Delete', 'reservedCtrlAltDel'],
    ['CommandOrControl+Escape', 'reservedCtrlEsc'],
    ['Super+D', 'reservedWindows'],
    ['Win+Return', 'reservedWindows'],
    ['AltLeft+Space', 'reservedAlt'],
  ])('%j → %s', (text, key) => expect(reservedShortcutError(text)).toBe(msg(key)));

  it.each(['F4', 'Escape', 'CommandOrControl+Shift+K', 'Alt+Q', ''])('%j is free', (text) =>
    expect(reservedShortcutError(text)).toBeNull(),
  );
});

describe('shortcutsEquivalent', () => {
  it.each([
    ['ControlLeft+KeyQ', 'Ctrl+Q', true],
    ['ControlLeft+KeyQ', 'CommandOrControl+Q', true],
    ['ControlLeft+KeyQ', 'ControlLeft', true],
    ['ControlLeft+KeyQ', 'AltRight', false],
    ['ControlLeft+KeyQ', 'Ctrl+Shift+Q', false],
    ['AltLeft+Enter', 'Alt+Return', true],
    ['ControlLeft+ArrowUp', 'Control+Up', true],
    ['ControlRight', 'ControlRight', true],
    ['ControlRight', 'Ctrl', false],
    ['ControlLeft+MetaLeft+KeyQ', 'CommandOrControl+Q', false],
    ['', 'Ctrl+Q', false],
    ['ControlRight', '', false],
  ])('%j vs %j → %s', (ptt, other, same) => expect(shortcutsEquivalent(ptt, other)).toBe(same));
});

describe('shortcutFromKeyEvent', () => {
  const ev = keyEvent;
  it.each([
    [ev('KeyK', 'k', { ctrlKey: true, shiftKey: true }), false, 'CommandOrControl+Shift+K'],
    [ev('Space', ' ', { altKey: true }), false, 'Alt+Space'],
    [ev('ArrowUp', 'ArrowUp', { metaKey: true }), false, 'CommandOrControl+Up'],
    [ev('Enter', 'Enter', { ctrlKey: true }), false, 'CommandOrControl+Return'],
    [ev('F5', 'F5', { altKey: true }), false, 'Alt+F5'],
    [ev('AltRight', 'Alt', { altKey: true }), false, 'AltRight'],
    [ev('AltRight', 'Alt', { altKey: true }), true, null],
    [ev('ControlLeft', 'Control', { ctrlKey: true }), true, null],
    [ev('F13', 'F13'), false, 'F13'],
    [ev('F13', 'F13'), true, null],
    [ev('KeyA', 'a'), false, null],
  ])('%o (comboOnly %s) → %j', (event, comboOnly, expected) =>
    expect(shortcutFromKeyEvent(event, { comboOnly })).toBe(expected),
  );
});

describe('capture ownership', () => {
  it('suspends once for the first field, hands over between fields, resumes after the last', async () => {
    const log: string[] = [];
    const owner = new CaptureOwner({
      setFallbackCapture: (on) => log.push(`fallback:${on}`),
      begin: async () => void log.push('begin'),
      end: async () => {
        log.push('end');
        throw new Error('ignored');
      },
    });
    const a = Symbol('a');
    const b = Symbol('b');
    owner.start(a, () => log.push('cancel a'));
    owner.start(b, () => log.push('cancel b'));
    expect(owner.owns(a)).toBe(false);
    owner.stop(a);
    owner.blur();
    owner.stop(b);
    await Promise.resolve();
    expect(log).toEqual(['fallback:true', 'begin', 'cancel a', 'cancel b', 'fallback:false', 'end']);
  });
});
