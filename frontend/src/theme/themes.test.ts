import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../bridge/fake';
import { applyTheme, loadTheme, saveTheme } from './themes';

const root = document.documentElement;
const prop = (name: string) => root.style.getPropertyValue(name);

afterEach(() => {
  uninstallFakeBridge();
  applyTheme('light');
});

describe('themes', () => {
  it('sets the variables, the dark class and one theme class', () => {
    expect(applyTheme('dark')).toBe('dark');
    expect(prop('--background')).toBe('0 0% 12%');
    expect(prop('--primary')).toBe('210 60% 58%');
    expect(root.classList.contains('dark')).toBe(true);
    expect(applyTheme('claude')).toBe('claude');
    expect(prop('--background')).toBe('40 33% 97%');
    expect(prop('--claude-accent-warm')).not.toBe('');
    expect(root.classList.contains('dark')).toBe(false);
    expect([...root.classList].filter((c) => c.startsWith('theme-'))).toEqual(['theme-claude']);
    applyTheme('light');
    expect(prop('--claude-accent-warm')).toBe('');
    expect(prop('--primary')).toBe('240 5.9% 10%');
    expect(document.body.style.fontFamily).toContain('Microsoft YaHei');
  });

  it.each([
    ['teal-dark', 'light'],
    [null, 'light'],
    ['toString', 'light'],
    ['dark', 'dark'],
  ])('stored theme %j renders %s', async (stored, applied) => {
    installFakeBridge().answer('store_get', stored);
    expect(await loadTheme()).toBe(applied);
    expect(root.classList.contains(`theme-${applied}`)).toBe(true);
  });

  it('falls back to light when the store cannot be read, and saves the applied id', async () => {
    const fake = installFakeBridge().fail('store_get', 'store down').answer('store_set', null);
    applyTheme('dark');
    expect(await loadTheme()).toBe('light');
    expect(await saveTheme('nonsense')).toBe('light');
    expect(fake.callsOf('store_set')).toEqual([{ key: 'theme', value: 'light' }]);
  });
});
