import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../bridge/fake';
import { getRuntimeEvents } from '../debug/debugLog';
import { setLanguage } from '../i18n';
import { resolveRoute } from './routes';
import { initSpeechProvider, installFailureHandlers, normaliseWorkMode, registerProviderFactory, seedLanguageSettings } from './startup';

afterEach(() => {
  uninstallFakeBridge();
  registerProviderFactory(null);
  setLanguage('zh-CN');
});

function storeBridge(initial: Record<string, unknown>) {
  const store = new Map(Object.entries(initial));
  const fake = installFakeBridge()
    .handle('store_get', (a) => store.get((a as { key: string }).key) ?? null)
    .handle('store_set', (a) => void store.set((a as { key: string }).key, (a as { value: unknown }).value));
  return { fake, store };
}

describe('start-up', () => {
  it.each([
    ['en', { 'localAsr.downloadSource': 'HuggingFace', 'cloudAi.provider': 'openrouter', 'ai.builtinPromptLanguage': 'en' }],
    ['zh-CN', { 'localAsr.downloadSource': 'HuggingFace Mirror', 'cloudAi.provider': 'deepseek', 'ai.builtinPromptLanguage': 'zh-CN' }],
  ] as const)('seeds the three missing settings for %s', async (language, expected) => {
    const { store } = storeBridge({});
    await seedLanguageSettings(language);
    expect(Object.fromEntries(store)).toEqual(expected);
  });

  it('never overwrites a stored value, even an empty or false one', async () => {
    const { fake, store } = storeBridge({ 'cloudAi.provider': '', 'ai.builtinPromptLanguage': false });
    await seedLanguageSettings('en');
    expect(store.get('cloudAi.provider')).toBe('');
    expect(store.get('ai.builtinPromptLanguage')).toBe(false);
    expect(fake.callsOf('store_set')).toEqual([{ key: 'localAsr.downloadSource', value: 'HuggingFace' }]);
  });

  it('creates the provider of the stored work mode, reading anything else as server', async () => {
    storeBridge({ workMode: 'carrier-pigeon' });
    expect(await initSpeechProvider()).toBeNull();
    const made: string[] = [];
    registerProviderFactory(async (mode) => void made.push(mode));
    expect(await initSpeechProvider()).toBe('server');
    expect(made).toEqual(['server']);
    expect(getRuntimeEvents()).toEqual([]);
    expect(['local', 'cloud_api', 'x', null].map(normaliseWorkMode)).toEqual(['local', 'cloud_api', 'server', 'server']);
  });

  it('records uncaught errors and rejections as runtime events', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    installFakeBridge().answer('append_debug_log', null);
    const target = new EventTarget() as unknown as Window;
    installFailureHandlers(target);
    target.dispatchEvent(Object.assign(new Event('error'), { message: '', error: new Error('boom'), filename: 'a.js', lineno: 3, colno: 9 }));
    target.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'nope' }));
    expect(getRuntimeEvents().slice(0, 2)).toMatchObject([
      { level: 'error', source: 'promise', message: 'Unhandled promise rejection', detail: { reason: 'nope' } },
      { level: 'error', source: 'window', message: 'boom', detail: { filename: 'a.js', lineno: 3, colno: 9 } },
    ]);
    vi.restoreAllMocks();
  });

  it.each([
    ['/favorites', '/history'],
    ['/dictionary', '/hotwords'],
    ['/about/', '/about'],
    ['/nowhere', '/'],
    ['/', '/'],
  ])('%s lands on %s', (path, route) => expect(resolveRoute(path)).toBe(route));
});
