import { afterEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import { setLanguage, translate } from '../i18n';
import {
  historyModelName, latencyGrade, loadSpeechProfiles, modeStatusName, newProfile, profileDisplayName, refreshModeStatus, repairProfiles,
  saveSpeechProfiles, SPEECH_CATALOGUE, subscribeModeStatus,
} from './speechCatalogue';

afterEach(() => uninstallFakeBridge());

describe('stored speech profiles', () => {
  it.each([
    [{ provider: 'aliyun', model: '' }, ['qwen', 'qwen3-asr-flash']],
    [{ provider: 'qwen_omni_turbo' }, ['qwen', 'qwen3.5-omni-flash']],
    [{ provider: 'qwen', model: 'qwen3-omni-flash' }, ['qwen', 'qwen3.5-omni-flash']],
    [{ provider: 'groq', model: 'no-such-model' }, ['groq', 'whisper-large-v3-turbo']],
    [{ provider: 'openai_compat', model: 'my-whisper' }, ['openai_compat', 'my-whisper']],
  ])('%j loads as platform and model %j', (stored, [provider, model]) => {
    expect(repairProfiles([{ id: 'a', ...stored }]).profiles[0]).toMatchObject({ provider, model, protocol: 'auto', console: 'new' });
  });

  it('keeps entries it cannot read, after the repaired ones, at every save', async () => {
    const junk = [42, { id: 'x', provider: 'nobody' }, { id: 'a', provider: 'groq', model: 'whisper-large-v3' }];
    const { store } = installMemoryStore({ 'cloudAsr.profiles': [{ id: 'a', provider: 'openai_compat', model: 'my-whisper', apiUrl: 'http://127.0.0.1:8000/v1', apiKey: ' k ' }, ...junk] });
    const list = await loadSpeechProfiles();
    expect(list.profiles.map((p) => p.id)).toEqual(['a']);
    expect(list.activeId).toBe('a');
    expect(store['cloudAsr.profiles']).toEqual([expect.objectContaining({ id: 'a' }), ...junk]);
    expect(store).toMatchObject({
      'cloudAsr.activeProfileId': 'a', 'cloudAsr.provider': 'openai_compat', 'cloudAsr.model': 'my-whisper', 'cloudAsr.apiKey': 'k',
      'cloudAsr.baseUrl': 'http://127.0.0.1:8000/v1', 'cloudAsr.protocol': 'auto',
    });
  });

  it.each([
    ['no console kind stored', {}],
    ['an empty console kind', { 'cloudAsr.doubao.console': '' }],
  ])('creates a legacy profile from older Doubao keys with %s once, and not again after the user deleted it', async (_, kind) => {
    const { store } = installMemoryStore({ 'cloudAsr.doubao.apiKey': 'token', 'cloudAsr.doubao.appId': 'app', ...kind });
    const first = await loadSpeechProfiles();
    expect(first.profiles).toEqual([expect.objectContaining({ provider: 'doubao', console: 'legacy', apiKey: 'token', appId: 'app' })]);
    expect(store).toMatchObject({ 'cloudAsr.autoCreatedProviders': ['doubao'], 'cloudAsr.provider': 'doubao_v2', 'cloudAsr.appId': 'app' });
    await saveSpeechProfiles({ profiles: [], activeId: '', orphans: [] });
    expect((await loadSpeechProfiles()).profiles).toEqual([]);
    expect(store['cloudAsr.provider']).toBe('');
  });

  it('names two unnamed OpenRouter profiles by their hosts', () => {
    const a = { ...newProfile('openrouter'), apiUrl: 'https://eu.example.net/api/v1' };
    const b = { ...newProfile('openrouter'), apiUrl: 'https://us.example.net/api/v1' };
    expect([profileDisplayName(a, 2), profileDisplayName(b, 2), profileDisplayName(a, 1)]).toEqual([
      'OpenRouter · eu.example.net', 'OpenRouter · us.example.net', 'OpenRouter',
    ]);
  });

  it.each([
    [1200, 10, 'instant', 'ok'],
    [6000, 10, 'slow', 'warn'],
    [9000, 10, 'tooSlow', 'bad'],
    [500, 0, 'normal', 'ok'],
  ])('a test of %i ms on %i s of audio grades %s', (ms, sec, grade, tone) => {
    expect(latencyGrade(ms, sec)).toMatchObject({ grade, tone });
  });

  it.each([
    ['openai_transcribe', '', 'gpt-transcribe'],
    ['qwen_omni_plus', '', 'qwen3.5-omni-plus-realtime'],
    ['mystery', ' ', 'mystery'],
    ['', '', 'unknown'],
    ['groq_whisper', ' whisper-x ', 'whisper-x'],
  ])('history names %s / %j as %s', (id, model, name) => {
    expect(historyModelName(id, model)).toBe(name);
  });
});

describe('the work-mode status', () => {
  let fake: FakeBridge;
  const status = async (settings: Record<string, unknown>, answers: Record<string, unknown> = {}) => {
    ({ fake } = installMemoryStore(settings));
    for (const [cmd, value] of Object.entries(answers)) fake.answer(cmd, value);
    return refreshModeStatus();
  };
  const profile = (over: Record<string, unknown>) => ({ 'cloudAsr.profiles': [{ id: 'p', ...over }], 'cloudAsr.activeProfileId': 'p' });

  it.each([
    [{ workMode: 'server' }, {}, { detail: '', ready: null, blockedReason: '' }],
    [{ workMode: 'cloud_api' }, {}, { detail: translate('modeStatus.notConfigured'), ready: false, blockedReason: translate('modeStatus.noAsrService') }],
    [{ workMode: 'cloud_api', ...profile({ provider: 'groq', model: 'whisper-large-v3' }) }, {}, { detail: 'Groq', ready: false, blockedReason: translate('asrProvider.missingKey') }],
    [{ workMode: 'cloud_api', ...profile({ provider: 'qwen', model: 'qwen3-asr-flash-realtime', apiKey: 'k' }) }, {}, { detail: modeStatusName('qwen_realtime'), ready: false, blockedReason: translate('modeStatus.noWorkspace') }],
    [{ workMode: 'cloud_api', ...profile({ provider: 'doubao', apiKey: 'k' }) }, {}, { detail: translate('modeStatus.doubao'), ready: true, blockedReason: '' }],
    [{ workMode: 'local' }, { list_available_models: [{ id: 'sensevoice-small-gguf', name: 'SenseVoice Small' }], list_downloaded_models: [] }, { detail: 'SenseVoice Small', ready: false, blockedReason: translate('modeStatus.modelNotDownloaded') }],
    [{ workMode: 'local' }, {}, { detail: 'sensevoice-small-gguf', ready: false, blockedReason: translate('modeStatus.modelListUnavailable') }],
  ])('%j reads as %j', async (settings, answers, expected) => {
    expect(await status(settings, answers)).toMatchObject(expected);
  });

  it('names every service of the catalogue by its name, never by its id', () => {
    const ids = [...new Set(SPEECH_CATALOGUE.flatMap((platform) => platform.models.map((model) => model.provider)))];
    for (const language of ['zh-CN', 'en'] as const) {
      setLanguage(language);
      expect(ids.filter((id) => modeStatusName(id) === id || /_/.test(modeStatusName(id)))).toEqual([]);
    }
    setLanguage('zh-CN');
    expect(modeStatusName('openai_compat')).toBe(translate('asrProvider.openaiCompat'));
  });

  it('tells subscribers only when a field changed', async () => {
    const seen: unknown[] = [];
    const stop = subscribeModeStatus((s) => seen.push(s.ready));
    await status({ workMode: 'cloud_api' });
    await refreshModeStatus();
    await status({ workMode: 'server' });
    stop();
    expect(seen).toEqual([false, null]);
  });
});
