import { afterEach, describe, expect, it, vi } from 'vitest';
import { zhCN } from './dictionaries';
import {
  emphasisPieces,
  formatBytes,
  keyChipParts,
  languageFromSystem,
  normaliseLanguagePreference,
  setLanguage,
  subscribeLanguage,
  translate,
} from './index';

afterEach(() => {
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
});
