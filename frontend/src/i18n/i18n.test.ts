import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../bridge/fake';
import { zhCN } from './dictionaries';
import {
  emphasisPieces,
  formatBytes,
  getLanguage,
  getLanguagePreference,
  keyChipParts,
  languageFromSystem,
  normaliseLanguagePreference,
  resolveAndApplyLanguage,
  setLanguage,
  setLanguagePreference,
  subscribeLanguage,
  translate,
} from './index';

afterEach(() => {
  uninstallFakeBridge();
  vi.restoreAllMocks();
  setLanguage('zh-CN');
});

describe('translate', () => {
  it('falls back to Chinese, then to the key', () => {
    setLanguage('en');
    zhCN['test.onlyChinese'] = '只有中文';
    try {
      expect(translate('test.onlyChinese')).toBe('只有中文');
      expect(translate('test.nowhere')).toBe('test.nowhere');
      expect(translate('language.auto')).toBe('Follow system');
      setLanguage('zh-CN');
      expect(translate('language.auto')).toBe('跟随系统');
    } finally {
      delete zhCN['test.onlyChinese'];
    }
  });

  it('shows the key, not an inherited object member, for names like "constructor"', () => {
    for (const key of ['constructor', 'toString', '__proto__', 'hasOwnProperty', '']) {
      expect(translate(key)).toBe(key);
    }
    expect(translate(undefined as unknown as string)).toBe('undefined');
  });

  it('replaces placeholders it has values for and keeps the others', () => {
    zhCN['test.placeholders'] = '按 {key} 或 {key}，{other}';
    try {
      expect(translate('test.placeholders', {})).toBe('按 {key} 或 {key}，{other}');
      expect(translate('test.placeholders', { key: 'F8', count: 2 })).toBe('按 F8 或 F8，{other}');
      expect(translate('test.placeholders', { key: 0, other: false })).toBe('按 0 或 0，false');
      expect(translate('test.placeholders', { key: null, other: undefined })).toBe('按 {key} 或 {key}，{other}');
      // A name the params only inherit is no value either.
      expect(translate('test.placeholders', Object.create({ key: 'inherited' }))).toBe('按 {key} 或 {key}，{other}');
    } finally {
      delete zhCN['test.placeholders'];
    }
  });

  it('keeps the home subtitle key chip until a key is given, in both languages', () => {
    for (const language of ['zh-CN', 'en'] as const) {
      setLanguage(language);
      expect(translate('home.subtitle', {})).toContain('{key}');
      const filled = translate('home.subtitle', { key: 'Right Alt' });
      expect(filled).toContain('Right Alt');
      expect(filled).not.toContain('{key}');
    }
  });
});

describe('emphasis and key chips', () => {
  it.each([
    ['plain', [{ text: 'plain', emphasis: false }]],
    ['a **b** c', [{ text: 'a ', emphasis: false }, { text: 'b', emphasis: true }, { text: ' c', emphasis: false }]],
    ['**x**', [{ text: 'x', emphasis: true }]],
    ['1 **2** 3 **4**', [{ text: '1 ', emphasis: false }, { text: '2', emphasis: true }, { text: ' 3 ', emphasis: false }, { text: '4', emphasis: true }]],
    ['', []],
  ])('%j splits into its runs', (text, pieces) => {
    expect(emphasisPieces(text)).toEqual(pieces);
  });

  it('splits a dictionary text with emphasis so the marked words are the emphasised ones', () => {
    setLanguage('en');
    const pieces = emphasisPieces(translate('dict.intro'));
    expect(pieces.filter((p) => p.emphasis).map((p) => p.text)).toEqual(['names, jargon and product terms']);
    expect(pieces.map((p) => p.text).join('')).not.toContain('**');
  });

  it('splits at the first {key} only', () => {
    expect(keyChipParts('Press {key} then {key}')).toEqual({ before: 'Press ', after: ' then {key}' });
    expect(keyChipParts('{key}')).toEqual({ before: '', after: '' });
    expect(keyChipParts('no chip')).toBeNull();
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [12.4 * 1024 * 1024, '12 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    // GB is the largest unit: no TB.
    [2048 * 1024 ** 3, '2048 GB'],
  ])('%d bytes are %s', (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe('language choice', () => {
  it.each([
    ['zh-TW', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['  ZH-hk ', 'zh-CN'],
    ['en-GB', 'en'],
    ['ja-JP', 'en'],
    ['', 'en'],
  ])('system language %j resolves to %s', (name, expected) => {
    expect(languageFromSystem(name)).toBe(expected);
  });

  it.each([
    ['fr', 'auto'],
    ['EN', 'auto'],
    [null, 'auto'],
    [42, 'auto'],
    ['en', 'en'],
    ['zh-CN', 'zh-CN'],
    ['auto', 'auto'],
  ])('preference %j normalises to %s', (value, expected) => {
    expect(normaliseLanguagePreference(value)).toBe(expected);
  });

  it('tells listeners only about a real change and sets the document language', () => {
    const listener = vi.fn();
    const stop = subscribeLanguage(listener);
    setLanguage('en');
    setLanguage('en');
    setLanguage('fr');
    stop();
    setLanguage('zh-CN');
    expect(listener).toHaveBeenCalledTimes(1);
    expect(document.documentElement.lang).toBe('zh-CN');
  });

  it.each([
    ['zh-TW', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['en-GB', 'en'],
  ])('"auto" follows a system language of %s as %s', async (system, expected) => {
    installFakeBridge().answer('store_get', 'auto').answer('get_system_ui_language', system);
    setLanguage(expected === 'en' ? 'zh-CN' : 'en');
    expect(await resolveAndApplyLanguage()).toBe(expected);
    expect(getLanguage()).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
  });

  it('a stored preference that is no language follows the system; a failing system call falls back to the web view', async () => {
    const fake = installFakeBridge();
    fake.answer('store_get', 'fr').answer('get_system_ui_language', 'en');
    expect(await resolveAndApplyLanguage()).toBe('en');
    expect(fake.callsOf('get_system_ui_language')).toHaveLength(1);

    fake.fail('get_system_ui_language', 'unsupported');
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-HK');
    expect(await resolveAndApplyLanguage()).toBe('zh-CN');
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('de-DE');
    expect(await resolveAndApplyLanguage()).toBe('en');
  });

  it('a chosen language is used without asking the system, and stored as chosen', async () => {
    const fake = installFakeBridge();
    fake.answer('get_system_ui_language', 'zh-CN').answer('store_set', null);
    expect(await setLanguagePreference('en')).toBe('en');
    expect(getLanguage()).toBe('en');
    expect(fake.callsOf('get_system_ui_language')).toHaveLength(0);
    expect(fake.callsOf('store_set')).toEqual([{ key: 'ui.language', value: 'en' }]);
    expect(await setLanguagePreference('klingon')).toBe('zh-CN');
    expect(fake.callsOf('store_set').at(-1)).toEqual({ key: 'ui.language', value: 'auto' });
  });

  it('a pick the store refuses puts the stored preference back', async () => {
    const fake = installFakeBridge();
    fake.answer('store_get', 'zh-CN').fail('store_set', 'disk full');
    expect(await getLanguagePreference()).toBe('zh-CN');
    await expect(setLanguagePreference('en')).rejects.toBe('disk full');
    expect(getLanguage()).toBe('zh-CN');
    expect(await getLanguagePreference()).toBe('zh-CN');
  });

  it('a pick is never undone by an earlier one, or a read, that answers later', async () => {
    const fake = installFakeBridge();
    let answerSystem: (name: string) => void = () => undefined;
    let answerRead: (value: string) => void = () => undefined;
    fake.handle('get_system_ui_language', () => new Promise<string>((resolve) => (answerSystem = resolve)));
    fake.handle('store_get', () => new Promise<string>((resolve) => (answerRead = resolve)));
    const stored: unknown[] = [];
    fake.handle('store_set', (args) => void stored.push((args as { value: unknown }).value));
    const start = resolveAndApplyLanguage();
    const auto = setLanguagePreference('auto');
    await setLanguagePreference('en');
    answerSystem('zh-CN');
    await auto;
    expect(getLanguage()).toBe('en');
    answerRead('zh-CN');
    await start;
    expect(getLanguage()).toBe('en');
    fake.answer('store_get', 'en');
    expect(await getLanguagePreference()).toBe('en');
    // Stored in the order they were picked, so the store ends on the last.
    expect(stored).toEqual(['auto', 'en']);
  });
});
