import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../bridge/fake';
import { en } from './dictionaries/en';
import { zhCN } from './dictionaries/zh-CN';
import { getLanguage, languageFromSystem, normaliseLanguagePreference, resolveAndApplyLanguage, setLanguage, subscribeLanguage, translate } from './index';

afterEach(() => {
  uninstallFakeBridge();
  setLanguage('zh-CN');
});

describe('dictionaries', () => {
  it('hold the same keys in both languages', () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(zhCN).sort());
  });
});

describe('translate', () => {
  it('falls back to Chinese, then to the key', () => {
    setLanguage('en');
    zhCN['test.onlyChinese'] = '只有中文';
    try {
      expect(translate('test.onlyChinese')).toBe('只有中文');
      expect(translate('test.nowhere')).toBe('test.nowhere');
      expect(translate('language.auto')).toBe('Follow system');
    } finally {
      delete zhCN['test.onlyChinese'];
    }
  });

  it('replaces placeholders it has values for and keeps the others', () => {
    zhCN['test.placeholders'] = '按 {key} 或 {key}，{other}';
    try {
      expect(translate('test.placeholders', {})).toBe('按 {key} 或 {key}，{other}');
      expect(translate('test.placeholders', { key: 'F8', count: 2 })).toBe('按 F8 或 F8，{other}');
      expect(translate('test.placeholders', { key: 0, other: false })).toBe('按 0 或 0，false');
    } finally {
      delete zhCN['test.placeholders'];
    }
  });
});

describe('language choice', () => {
  it.each([
    ['zh-TW', 'zh-CN'],
    ['  ZH ', 'zh-CN'],
    ['ja-JP', 'en'],
    ['', 'en'],
  ])('system language %j resolves to %s', (name, expected) => {
    expect(languageFromSystem(name)).toBe(expected);
  });

  it.each([
    ['fr', 'auto'],
    [null, 'auto'],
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
    expect(listener).toHaveBeenCalledTimes(1);
    expect(document.documentElement.lang).toBe('en');
  });

  it('a stored preference of "fr" follows the system language from the native layer', async () => {
    const fake = installFakeBridge();
    fake.answer('store_get', 'fr').answer('get_system_ui_language', 'en');
    expect(await resolveAndApplyLanguage()).toBe('en');
    expect(getLanguage()).toBe('en');
    fake.fail('get_system_ui_language', 'unsupported');
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-HK');
    expect(await resolveAndApplyLanguage()).toBe('zh-CN');
  });
});
