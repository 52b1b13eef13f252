import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import { changeDraftProvider, deleteQuestion, draftIsUnsaved, newEditorDraft, profileStatusBadge, singleTestMessage, testAllMessage } from './aiProvidersPage';
import { newAiProfile } from './profiles';
import type { AiProfile } from './providers';

const NOW = 1_700_000_000_000;
const DAY = 24 * 60 * 60 * 1000;
const card = (over: Partial<AiProfile> = {}): AiProfile => ({ id: 'p', provider: 'deepseek', apiUrl: 'https://api.deepseek.com', apiKey: 'sk-1', model: 'm', ...over });

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('zh-CN'));

describe('card status badge', () => {
  it.each([
    ['being tested', card(), true, 'Testing', 'amber'],
    ['untested', card(), false, 'Untested', 'grey'],
    ['incomplete', card({ apiKey: '' }), false, 'Incomplete', 'grey'],
    ['keyless and untested', card({ provider: 'ollama', apiKey: '' }), false, 'Untested', 'grey'],
    ['failed, fresh', card({ check: { ok: false, at: NOW - 1000, reason: 'bad key' } }), false, 'Not working', 'red'],
    ['failed, stale', card({ check: { ok: false, at: NOW - 2 * DAY } }), false, 'Not working', 'grey'],
    ['passed without latency', card({ check: { ok: true, at: NOW } }), false, 'Works', 'green'],
    ['fast', card({ check: { ok: true, at: NOW, latencyMs: 640 } }), false, '640ms', 'green'],
    ['slow', card({ check: { ok: true, at: NOW, latencyMs: 1500 } }), false, '1.5s', 'amber'],
    ['too slow, fresh', card({ check: { ok: true, at: NOW, latencyMs: 2500 } }), false, '2.5s', 'red'],
    ['too slow, a day later', card({ check: { ok: true, at: NOW - DAY - 1, latencyMs: 2500 } }), false, '2.5s', 'grey'],
    ['migrated latency without a time', card({ check: { ok: true, latencyMs: 640 } }), false, '640ms', 'grey'],
  ])('%s', (_name, profile, testing, label, color) => {
    expect(profileStatusBadge(profile, testing, NOW)).toMatchObject({ label, color });
  });

  it('says why a test failed and that an old result is stale', () => {
    expect(profileStatusBadge(card({ check: { ok: false, at: NOW - 2 * DAY, reason: 'bad key' } }), false, NOW).hint).toBe(
      'Test failed 2 days ago · bad key · That result is over 24 hours old — worth retesting',
    );
  });
});

describe('test messages', () => {
  it('one card: green when fast, amber when slow, the reply among the details', () => {
    expect(singleTestMessage(card(), { ok: true, elapsedMs: 300, reply: 'OK' })).toMatchObject({ tone: 'success', text: 'm works — 300ms (Fast)' });
    expect(singleTestMessage(card(), { ok: true, elapsedMs: 300, reply: 'OK' }).details).toContain('Reply: OK');
    expect(singleTestMessage(card(), { ok: true, elapsedMs: 1500 })).toMatchObject({ tone: 'warning', text: 'm works, but it\'s slow (1.5s).' });
    expect(singleTestMessage(card(), { ok: false, message: 'Bad key', detail: 'HTTP 401' })).toEqual({ tone: 'error', text: 'm isn\'t working: Bad key', details: ['HTTP 401'] });
  });

  it('"Test all" counts what worked, failed and was skipped', () => {
    const message = testAllMessage([
      { profile: card({ model: 'a' }), result: { ok: true, elapsedMs: 100 } },
      { profile: card({ model: 'b' }), result: { ok: false, message: 'down' } },
    ], 1);
    expect(message).toEqual({
      tone: 'warning',
      text: 'Testing done: 1 working, 1 not working, 1 incomplete (skipped).',
      details: ['a: works · 100ms', 'b: down', '', expect.stringContaining('concurrently')],
    });
    expect(testAllMessage([{ profile: card(), result: { ok: true, elapsedMs: 1 } }], 0)).toMatchObject({ tone: 'success', details: ['m: works · 1ms'] });
  });

  it('speaks Chinese with its own punctuation: the summary list and the delete question', () => {
    setLanguage('zh-CN');
    const message = testAllMessage([
      { profile: card({ model: 'a' }), result: { ok: true, elapsedMs: 100 } },
      { profile: card({ model: 'b' }), result: { ok: false, message: 'down' } },
    ], 1);
    expect(message.text).toBe('测试完成：1 个可用，1 个不可用，1 个未配置完整（已跳过）。');
    expect(deleteQuestion('deepseek-v4-flash', 'DeepSeek')).toBe('deepseek-v4-flash（DeepSeek）。它的地址、密钥和模型都会被删除，且无法撤销。');
    setLanguage('en');
    expect(deleteQuestion('m', 'Groq · example.com')).toBe("m (Groq · example.com). Its address, key and model are removed. This can't be undone.");
  });
});

describe('the editor', () => {
  it('is unsaved while provider, address, key or chips differ from what it opened with, or a model is being typed', () => {
    const opened = { profile: newAiProfile('openai'), chips: ['gpt-4o-mini'], keyReusedFrom: null };
    const cases: Array<[string, Parameters<typeof draftIsUnsaved>[0], string, boolean]> = [
      ['as opened', { ...opened, profile: { ...opened.profile } }, '', false],
      ['model being typed', opened, ' gpt-5 ', true],
      ['only spaces typed', opened, '   ', false],
      ['provider', { ...opened, profile: { ...opened.profile, provider: `${opened.profile.provider}-other` } }, '', true],
      ['address', { ...opened, profile: { ...opened.profile, apiUrl: 'https://example.test/v1' } }, '', true],
      ['key', { ...opened, profile: { ...opened.profile, apiKey: 'sk-1' } }, '', true],
      ['chip added', { ...opened, chips: ['gpt-4o-mini', 'gpt-5'] }, '', true],
      ['chip replaced', { ...opened, chips: ['gpt-5'] }, '', true],
    ];
    for (const [name, draft, typed, expected] of cases) expect(draftIsUnsaved(draft, opened, typed), name).toBe(expected);
  });

  it('a new card reuses the address and key of the provider’s last card', () => {
    const state = { profiles: [card({ id: 'a', apiUrl: 'https://proxy.example/v1', apiKey: 'sk-x' })], activeId: 'a' };
    const draft = newEditorDraft(state, (p) => newAiProfile(p, NOW));
    expect([draft.profile.provider, draft.profile.apiUrl, draft.profile.apiKey, draft.chips, draft.keyReusedFrom])
      .toEqual(['deepseek', 'https://proxy.example/v1', 'sk-x', ['deepseek-v4-flash'], 'sk-x']);
    expect(newEditorDraft({ profiles: [], activeId: '' }, (p) => newAiProfile(p, NOW), 'en').profile.provider).toBe('openrouter');
  });

  it('a provider change replaces defaults but keeps what the user typed', () => {
    const fresh = newEditorDraft({ profiles: [], activeId: '' }, (p) => newAiProfile(p, NOW), 'zh-CN');
    const moved = changeDraftProvider(fresh, 'groq', []);
    expect([moved.profile.apiUrl, moved.chips]).toEqual(['https://api.groq.com/openai/v1', ['openai/gpt-oss-20b']]);
    const own = changeDraftProvider({ ...fresh, profile: { ...fresh.profile, apiUrl: 'https://mine.example' }, chips: ['my-model'] }, 'groq', []);
    expect([own.profile.apiUrl, own.chips]).toEqual(['https://mine.example', ['my-model']]);
  });
});
