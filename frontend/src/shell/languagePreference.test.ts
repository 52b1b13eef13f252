import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../bridge/fake';
import { getLanguage, setLanguage } from '../i18n';
import { getLanguagePreference, resolveAndApplyLanguage, setLanguagePreference } from './languagePreference';

afterEach(() => {
  uninstallFakeBridge();
  vi.restoreAllMocks();
  setLanguage('zh-CN');
});

describe('the language preference', () => {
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
