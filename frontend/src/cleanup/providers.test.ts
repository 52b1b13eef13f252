import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { setLanguage, translate } from '../i18n';
import { installMemoryStore } from './memoryStore';
import { loadAiProfiles, profileSubtitle, profileTitle, profilesFromEditor, replyFromTestDetail, saveAiProfiles, testAiProfile } from './profiles';
import {
  formatLatency,
  isAiConfigComplete,
  latencyGrade,
  normalizeAiProfiles,
  providerEntry,
  validateApiKey,
  validateApiUrl,
  validateKeyTransport,
} from './providers';

let store: Record<string, unknown>;
let fake: FakeBridge;

beforeEach(() => {
  ({ fake, store } = installMemoryStore());
});

afterEach(() => uninstallFakeBridge());

describe('checks on what the user types', () => {
  it.each([
    ['', null],
    ['api.example.com', 'aiProvider.urlNeedsScheme'],
    ['ftp://x', 'aiProvider.urlNeedsScheme'],
    ['HTTPS://api.example.com/v1', null],
    ['http://', 'aiProvider.urlInvalid'],
    ['https://exa mple.com', 'aiProvider.urlInvalid'],
  ])('validateApiUrl(%j)', (url, key) => {
    expect(validateApiUrl(url)?.key ?? null).toBe(key);
  });

  it.each([
    ['deepseek', '', null],
    ['deepseek', 'sk-a b', 'aiProvider.keyHasSpace'],
    ['qwen', 'abc', 'aiProvider.keyPrefix'],
    ['deepseek', 'sk-abc', null],
    ['groq', 'gsk_abc', null],
  ])('validateApiKey(%s, %j)', (provider, key, message) => {
    expect(validateApiKey(provider, key)?.key ?? null).toBe(message);
  });

  it('names the provider in the key-prefix warning as the picker shows it, in both languages', () => {
    const cases: Array<[string, string, string]> = [
      ['zh-CN', 'qwen', '千问（百炼）的密钥通常以 sk- 开头，请核对格式'],
      ['zh-CN', 'deepseek', 'DeepSeek 的密钥通常以 sk- 开头，请核对格式'],
      ['en', 'qwen', 'Qwen (Bailian) keys usually start with sk- — double-check the format'],
      ['en', 'deepseek', 'DeepSeek keys usually start with sk- — double-check the format'],
    ];
    try {
      for (const [language, provider, shown] of cases) {
        setLanguage(language);
        const message = validateApiKey(provider, 'abc')!;
        expect(translate(message.key, message.params)).toBe(shown);
      }
    } finally {
      setLanguage('zh-CN');
    }
  });

  it.each([
    ['http://api.example.com', 'k', 'aiSecurity.keyUnencrypted'],
    ['http://192.168.1.5:8000/v1', 'k', 'aiSecurity.keyUnencrypted'],
    ['http://api.example.com', ' ', null],
    ['https://api.example.com', 'k', null],
    ['http://127.0.0.1:11434', 'k', null],
    ['http://localhost:8080', 'k', null],
    ['http://[::1]:8080', 'k', null],
    ['not a url', 'k', null],
  ])('validateKeyTransport(%s, %j)', (url, key, message) => {
    expect(validateKeyTransport(url, key)?.key ?? null).toBe(message);
  });

  it.each([
    ['ollama', '', true],
    ['deepseek', '', false],
    ['mystery', '', false],
  ])('a %s configuration with key %j is complete: %s', (provider, apiKey, complete) => {
    expect(isAiConfigComplete({ provider, apiUrl: 'http://127.0.0.1:1', apiKey, model: 'm' })).toBe(complete);
  });

  it('grades latency and reads an unknown provider as the first', () => {
    expect([199, 200, 499, 999, 1500, 2500].map((ms) => latencyGrade(ms).grade)).toEqual(['instant', 'fast', 'fast', 'normal', 'slow', 'tooSlow']);
    expect([formatLatency(640), formatLatency(1500)]).toEqual(['640ms', '1.5s']);
    expect(providerEntry('nope').value).toBe('deepseek');
  });
});

describe('profiles', () => {
  it('repairs a damaged stored list', () => {
    expect(normalizeAiProfiles([{ id: 'a', provider: 'groq', model: 'm', check: { ok: false, at: 'x', reason: ' bad ' } }, { id: 'a' }, 'junk', { latencyMs: 70 }])).toEqual([
      { id: 'a', provider: 'groq', apiUrl: '', apiKey: '', model: 'm', check: { ok: false, reason: 'bad' } },
      { id: 'a-1', provider: 'deepseek', apiUrl: '', apiKey: '', model: '' },
      { id: 'recovered-3', provider: 'deepseek', apiUrl: '', apiKey: '', model: '', check: { ok: true, latencyMs: 70 } },
    ]);
    expect(normalizeAiProfiles('x')).toEqual([]);
  });

  it('moves the settings of an earlier version into an active profile once', async () => {
    Object.assign(store, { 'cloudAi.deepseek.apiKey': 'sk-1', 'cloudAi.deepseek.model': 'deepseek-v4-flash', 'cloudAi.deepseek.latency': 'deepseek-v4-flash=640' });
    const state = await loadAiProfiles();
    expect(state.activeId).toBe('legacy-deepseek-deepseek-v4-flash');
    expect(state.profiles).toEqual([
      { id: 'legacy-deepseek-deepseek-v4-flash', provider: 'deepseek', apiUrl: providerEntry('deepseek').defaultUrl, apiKey: 'sk-1', model: 'deepseek-v4-flash', check: { ok: true, latencyMs: 640 } },
    ]);
    expect([store['cloudAi.provider'], store['cloudAi.apiKey'], store['cloudAi.model'], store['cloudAi.profilesMigrated'], store['cloudAi.deepseek.apiKey']]).toEqual(['deepseek', 'sk-1', 'deepseek-v4-flash', true, 'sk-1']);
  });

  it('mirrors the first remaining profile when the active one is gone, and empties when none is left', async () => {
    const profiles = normalizeAiProfiles([{ id: 'a', provider: 'groq', apiUrl: 'u', apiKey: 'k', model: 'm' }]);
    await saveAiProfiles({ profiles, activeId: 'deleted' });
    expect([store['cloudAi.activeProfileId'], store['cloudAi.model']]).toEqual(['a', 'm']);
    await saveAiProfiles({ profiles: [], activeId: '' });
    expect(['provider', 'apiUrl', 'apiKey', 'model'].map((f) => store[`cloudAi.${f}`])).toEqual(['', '', '', '']);
  });

  it('reads the reply of a passed test and maps a failed one', async () => {
    fake.answer('test_ai_connection', { ok: true, elapsed_ms: 1500, message: 'Connection successful (1500ms)', detail: 'Elapsed: 1500ms\nModel: m\nSent: x\nReply: OK' });
    const profile = { id: 'a', provider: 'groq', apiUrl: 'u', apiKey: 'k', model: 'm' };
    expect(await testAiProfile(profile)).toEqual({ ok: true, elapsedMs: 1500, reply: 'OK' });
    expect(fake.calls[0].args).toEqual({ config: { provider: 'groq', api_url: 'u', api_key: 'k', model: 'm' } });
    fake.fail('test_ai_connection', 'vokra_error:provider_bad_key:HTTP 401');
    expect(await testAiProfile(profile)).toMatchObject({ ok: false, detail: expect.stringContaining('401') });
    expect(replyFromTestDetail('Reply:\nReply: late')).toBe('');
  });
});

describe('the profile editor', () => {
  const state = { profiles: normalizeAiProfiles([
    { id: 'a', provider: 'groq', apiUrl: 'https://api.groq.com/openai/v1', apiKey: 'k', model: 'm1', check: { ok: true, latencyMs: 90 } },
    { id: 'b', provider: 'deepseek', apiUrl: 'u', apiKey: 'k', model: 'x' },
  ]), activeId: 'b' };

  it('saves three chips as three profiles sharing endpoint and key, the first keeping the id', () => {
    const result = profilesFromEditor(state, { ...state.profiles[0], apiKey: ' k ' }, ['m1', 'm2'], ' m3 ', false, 1000);
    if ('error' in result) throw new Error(result.error);
    expect(result.written.map((p) => [p.model, p.apiUrl, p.apiKey])).toEqual([['m1', 'https://api.groq.com/openai/v1', 'k'], ['m2', 'https://api.groq.com/openai/v1', 'k'], ['m3', 'https://api.groq.com/openai/v1', 'k']]);
    expect(result.written[0]).toMatchObject({ id: 'a', check: { ok: true, latencyMs: 90 } });
    expect(new Set(result.state.profiles.map((p) => p.id)).size).toBe(4);
    expect(result.state.activeId).toBe('b');
  });

  it('fills the default address of an optional-address provider and refuses a bad one', () => {
    const fresh = { id: 'n', provider: 'openrouter', apiUrl: '', apiKey: 'k', model: '' };
    const result = profilesFromEditor(state, fresh, [], '', true);
    if ('error' in result) throw new Error(result.error);
    expect([result.written[0].apiUrl, result.written[0].model, result.state.activeId]).toEqual([providerEntry('openrouter').defaultUrl, '', 'n']);
    expect(profilesFromEditor(state, { ...fresh, provider: 'groq' }, [], '', true)).toEqual({ error: 'ai.err.apiUrlEmpty' });
    expect(profilesFromEditor(state, { ...fresh, provider: 'ollama' }, [], '', true)).toEqual({ error: 'ai.err.ollamaUrlEmpty' });
    expect(profilesFromEditor(state, { ...fresh, apiUrl: 'example.com' }, [], '', true)).toEqual({ error: 'aiProvider.urlNeedsScheme' });
  });

  it('titles a profile by its model and names a host other than the default', () => {
    const t = (key: string) => `<${key}>`;
    expect(profileTitle({ ...state.profiles[0], model: ' ' }, t)).toBe('<aiProvider.noModel>');
    expect(profileSubtitle(state.profiles[0], t)).toBe('Groq');
    expect(profileSubtitle({ ...state.profiles[0], provider: 'qwen', apiUrl: 'https://proxy.example:8443/v1' }, t)).toBe('<aiProvider.qwen> · proxy.example:8443');
  });
});
