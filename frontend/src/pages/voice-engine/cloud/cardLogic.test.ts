import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from '../../../bridge/fake';
import { setLanguage, translate } from '../../../i18n';
import { newProfile, type ProfileList, type SpeechProfile } from '../../../config/speechCatalogue';
import { batchNotice, newDraft, withRegionNote, savedList, statusPill, testSpeechProfile, withoutProfile, withProvider, type SpeechTestResult } from './cardLogic';

const NOW = 1_700_000_000_000;
const HOUR = 3_600_000;
const profile = (over: Partial<SpeechProfile> = {}): SpeechProfile => ({ ...newProfile('groq'), id: 'p1', apiKey: 'gsk-1', ...over });

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('zh-CN'));

describe('status pill', () => {
  it.each([
    ['being tested', profile(), true, 'Testing', 'neutral'],
    ['no key', profile({ apiKey: ' ' }), false, 'Setup needed', 'warning'],
    ['workspace missing', profile({ provider: 'qwen', model: 'qwen3-asr-flash-realtime', apiKey: 'sk-1' }), false, 'No workspace ID', 'warning'],
    ['untested', profile(), false, 'Untested', 'neutral'],
    ['failed', profile({ check: { ok: false, at: NOW - 1000, reason: 'bad key' } }), false, 'Not working', 'bad'],
    ['passed without latency', profile({ check: { ok: true, at: NOW } }), false, 'Works', 'ok'],
    ['fast', profile({ check: { ok: true, at: NOW, latencyMs: 640, audioSec: 5 } }), false, '640ms', 'ok'],
    ['too slow', profile({ check: { ok: true, at: NOW, latencyMs: 4500, audioSec: 5 } }), false, '4.5s', 'bad'],
    ['stale', profile({ check: { ok: true, at: NOW - 25 * HOUR, latencyMs: 4500, audioSec: 5 } }), false, '4.5s', 'neutral'],
  ])('%s', (_name, p, testing, label, tone) => {
    expect(statusPill(p, testing, NOW)).toMatchObject({ label, tone });
  });

  it('explains a failure and marks a result over a day old', () => {
    expect(statusPill(profile({ check: { ok: false, at: NOW - 2 * HOUR } }), false, NOW).hint).toBe('Tested 2 hours ago: unknown reason');
    expect(statusPill(profile({ check: { ok: true, at: NOW - 25 * HOUR, latencyMs: 900, audioSec: 3 } }), false, NOW).hint).toBe(
      'Tested 1 day ago: transcribed 3.0s of audio in 900ms (Normal). That result is over 24 hours old — worth retesting',
    );
  });
});

describe('one recognition test', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => uninstallFakeBridge());

  it('sends the profile as a provider configuration without hotwords', async () => {
    bridge.handle('cloud_transcribe', () => ({ text: ' 你好 ', elapsed_ms: 5 }));
    const compat = profile({ provider: 'openai_compat', model: 'my-model', apiUrl: ' http://127.0.0.1:9/v1 ', protocol: 'chat', apiKey: ' k ' });
    const r = await testSpeechProfile(compat, { audioB64: 'AAAA', audioSec: 2 }, () => NOW);
    expect(r).toMatchObject({ ok: true, text: '你好', check: { ok: true, at: NOW, audioSec: 2 } });
    expect(bridge.calls.at(-1)?.args).toEqual({
      request: { audio_b64: 'AAAA', sample_rate: 16000, asr_config: { provider: 'openai_compat', api_key: 'k', app_id: '', extra: { model: 'my-model', baseUrl: 'http://127.0.0.1:9/v1', protocol: 'chat' } } },
    });
  });

  it('an empty transcript and a refused key both fail with their reasons', async () => {
    bridge.handle('cloud_transcribe', () => ({ text: '  ', elapsed_ms: 5 }));
    const empty = await testSpeechProfile(profile(), { audioB64: 'AAAA', audioSec: 2 }, () => NOW);
    expect(empty).toMatchObject({ ok: false, check: { ok: false, reason: 'returned empty text' }, message: 'Connected, but no text came back. Check that the service is enabled on your account.' });
    bridge.handle('cloud_transcribe', () => {
      throw new Error('vokra_error:provider_bad_key:Transcription error 401 Unauthorized [http=401]: {}');
    });
    const refused = await testSpeechProfile(profile(), { audioB64: 'AAAA', audioSec: 2 }, () => NOW);
    expect(refused.ok).toBe(false);
    expect(refused.check.reason).toMatch(/^The key was rejected/);
    expect(refused.message).toMatch(/^Test failed: The key was rejected/);
  });
});

describe('profile list changes', () => {
  const list = (profiles: SpeechProfile[], activeId = profiles[0]?.id ?? ''): ProfileList => ({ profiles, activeId, orphans: [] });
  const checked = profile({ check: { ok: true, at: NOW, latencyMs: 500, audioSec: 3 } });

  it('a renamed card keeps its test result; a new key drops it', () => {
    expect(savedList(list([checked]), { ...checked, name: 'Work' }, false).profiles[0].check).toBeDefined();
    expect(savedList(list([checked]), { ...checked, apiKey: 'other' }, false).profiles[0].check).toBeUndefined();
  });

  it('a new card is appended and becomes active', () => {
    const next = savedList(list([checked]), profile({ id: 'p2' }), true);
    expect(next.profiles.map((p) => p.id)).toEqual(['p1', 'p2']);
    expect(next.activeId).toBe('p2');
  });

  it('deleting the active card makes the first remaining one active', () => {
    const three = list([profile({ id: 'a' }), profile({ id: 'b' }), profile({ id: 'c' })], 'b');
    expect(withoutProfile(three, 'b')).toMatchObject({ activeId: 'a' });
    expect(withoutProfile(list([profile({ id: 'a' })]), 'a').activeId).toBe('');
  });

  it('a new profile of a platform starts with the key of its latest profile', () => {
    const doubao = profile({ id: 'd', provider: 'doubao', model: 'Doubao-Seed-ASR-2.0', apiKey: 'dk', console: 'legacy', appId: '42' });
    expect(newDraft([doubao], 'doubao')).toMatchObject({ apiKey: 'dk', appId: '42', console: 'legacy' });
    const switched = withProvider(newDraft([doubao], 'groq'), 'doubao', [doubao]);
    expect(switched).toMatchObject({ provider: 'doubao', apiKey: 'dk' });
    expect(withProvider(switched, 'mimo', [doubao])).toMatchObject({ apiKey: '', console: 'new', model: 'mimo-v2.5-asr' });
  });
});

describe('"Test all" notice', () => {
  const ok = (latencyMs: number): SpeechTestResult => ({ ok: true, check: { ok: true, at: NOW, latencyMs, audioSec: 3 }, message: '', detail: '', text: 'x' });
  it('counts working, failing and skipped cards and warns that timings overlap', () => {
    const n = batchNotice(
      [
        { profile: profile({ id: 'a' }), result: ok(400) },
        { profile: profile({ id: 'b' }), result: ok(500) },
        { profile: profile({ id: 'c' }), result: { ok: false, check: { ok: false, at: NOW }, message: 'Test failed: down', detail: '', text: '' } },
      ],
      1,
      3,
    );
    expect(n.tone).toBe('warning');
    expect(n.message).toBe('Testing done: 2 working, 1 not working, 1 incomplete (skipped).');
    expect(n.detail.split('\n')).toEqual([
      'Groq Whisper: works · 400ms (Instant)',
      'Groq Whisper: works · 500ms (Fast)',
      'Groq Whisper: Test failed: down',
      '',
      "These ran concurrently, so the timings affect each other and shouldn't be compared. Test a single card for accurate numbers.",
    ]);
  });

  it('writes the failure line with the language\'s own colon', () => {
    setLanguage('zh-CN');
    const n = batchNotice([{ profile: profile(), result: { ok: false, check: { ok: false, at: NOW }, message: '测试失败：down', detail: '', text: '' } }], 0, 3);
    expect(n.detail).toBe('Groq Whisper：测试失败：down');
  });
});

describe('a card\'s blurb with the region note', () => {
  it.each([
    ['en', 'Whisper on Groq: extremely fast, good for English and many languages. For international accounts.'],
    ['zh-CN', 'Whisper 跑在 Groq 上，速度极快，适合英文和多语种。面向海外账号。'],
  ])('%s: one space between English sentences, none after a Chinese full stop', (language, shown) => {
    setLanguage(language);
    expect(withRegionNote(translate('asrProvider.groqBlurb'), translate('asrProvider.regionGlobal'))).toBe(shown);
  });
});
