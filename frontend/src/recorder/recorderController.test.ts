import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import { CONNECTION_LOST_ERROR } from '../errors/errorCodes';
import { makeHarness, type Harness } from './recorderHarness';
import { computeProcessingTimeoutMs } from './timeouts';
import { readRecorderSettings } from './recorderController';
import type { FinalResult, WorkMode } from './types';
import { CloudApiProvider } from './cloudApiProvider';
import { LocalProvider } from './localProvider';
import { getModeStatus, refreshModeStatus } from '../config/speechCatalogue';
import { getLanguage, setLanguage, translate } from '../i18n';
import { clearRuntimeEvents, getRuntimeEvents } from '../debug/debugLog';
import { restartWhenIdle } from '../pages/settings/backupTransfer';

const final = (text: string, extra: Partial<FinalResult> = {}): FinalResult => ({
  asrText: text, llmText: '', asrMs: 40, llmMs: 0, durationSec: 2, ...extra,
});

let h: Harness;
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(async () => {
  vi.useFakeTimers();
  h = await makeHarness(advance);
});
afterEach(() => {
  uninstallFakeBridge();
  vi.useRealTimers();
});

/** Press, speak for `seconds`, release; answers nothing yet. */
async function dictate(seconds: number) {
  h.bridge.fire('ptt-down', { source: 'test' });
  await h.flush();
  expect(h.recorder.state).toBe('recording');
  h.capture.feed(seconds);
  await h.advance(seconds * 1000);
  h.bridge.fire('ptt-up', { source: 'test' });
  await h.flush();
  return h.recorder.activeRunId;
}

const overlayOps = () => h.overlay.calls.map((c) => c.op);

describe('a dictation run', () => {
  it('pastes the final text into the captured target and writes history with the recording', async () => {
    const runId = await dictate(2);
    expect(h.recorder.state).toBe('processing');
    expect(h.provider.stops[0].pttHoldMs).toBe(2000);
    expect(h.provider.stops[0].audioStats?.totalFrames).toBe(50);
    h.provider.callbacks.onFinal!(final('go forward ten meters'));
    await h.flush();
    expect(h.bridge.callsOf('paste_text')).toEqual([{ text: 'go forward ten meters', hwnd: '5', focusHwnd: null, restoreClipboard: true }]);
    expect(h.history).toHaveLength(1);
    expect(h.history[0]).toMatchObject({
      asrText: 'go forward ten meters', llmText: 'go forward ten meters', workMode: 'server', audioDurationSec: 2,
      charCount: 21, isEmpty: false, audioFilePath: '/rec/1.wav', processName: 'notepad.exe', asrProvider: 'server',
    });
    expect(h.recorder.state).toBe('idle');
    expect(h.recorder.activeRunId).toBe(0);
    expect(h.escapeModes).toContainEqual(['cancel_recording', runId]);
    expect(h.escapeModes).toContainEqual(['cancel_processing', runId]);
  });

  // One row per way a run can end after processing began.
  it.each([
    {
      name: 'recognition returned no text',
      act: () => h.provider.callbacks.onASR!({ text: ' ', asrMs: 5, durationSec: 0 }),
      overlay: 'showNoSpeech', history: { failReasonCode: 'no_transcript', audioFilePath: '/rec/1.wav' },
    },
    {
      name: 'provider error',
      act: () => h.provider.callbacks.onError!('vokra_error:provider_bad_key:401 unauthorized'),
      overlay: 'showFailureCard', history: { failReasonCode: 'provider_bad_key', audioFilePath: '/rec/1.wav' },
    },
    {
      name: 'connection lost',
      act: () => h.provider.callbacks.onError!(CONNECTION_LOST_ERROR),
      overlay: 'showFailureCard', history: { failReasonCode: 'connection_lost', audioFilePath: '/rec/1.wav' },
    },
    {
      name: 'provider ended without result',
      act: () => h.provider.callbacks.onDone!(),
      overlay: 'showFailureCard', history: { failReasonCode: 'provider_failed', audioFilePath: '/rec/1.wav' },
    },
    {
      name: 'target not editable',
      act: () => {
        h.bridge.answer('paste_text', { ok: false, reason: 'not_editable' });
        h.provider.callbacks.onFinal!(final('hello'));
      },
      overlay: 'showResultCard', history: { llmText: 'hello', isEmpty: false },
    },
  ])('$name: the overlay shows $overlay and history keeps the failure', async ({ act, overlay, history }) => {
    const runId = await dictate(1);
    act();
    await h.flush();
    await h.advance(10);
    expect(overlayOps()).toContain(overlay);
    expect(h.history).toEqual([expect.objectContaining(history)]);
    expect(h.recorder.state).toBe('idle');
    if (overlay !== 'showNoSpeech') expect(h.recorder.activeFallbackToken).toBe(runId);
  });

  it('the closing final after an empty transcript is the same answer, not a duplicate; a second final still is one', async () => {
    clearRuntimeEvents();
    await dictate(1);
    h.provider.callbacks.onASR!({ text: '', asrMs: 5, durationSec: 1 });
    h.provider.callbacks.onFinal!(final(''));
    await h.advance(10);
    expect(h.history).toEqual([expect.objectContaining({ failReasonCode: 'no_transcript' })]);
    const duplicates = () => getRuntimeEvents().filter((e) => e.message === 'Ignored duplicate final result');
    expect(duplicates()).toEqual([]);

    await dictate(1);
    h.provider.callbacks.onFinal!(final('hello', { llmText: 'hello' }));
    h.provider.callbacks.onFinal!(final('hello', { llmText: 'hello' }));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
    expect(duplicates()).toHaveLength(1);
  });

  it('a stop the server did not take fails with connection_lost and keeps the WAV', async () => {
    h.provider.stopAccepted = false;
    await dictate(1);
    await h.advance(10);
    expect(h.history).toEqual([expect.objectContaining({ failReasonCode: 'connection_lost', audioFilePath: '/rec/1.wav', isEmpty: true })]);
    expect(h.overlay.last('showFailureCard')!.args[0]).toMatchObject({ title: translate('recorder.connectionLostTitle'), token: expect.any(Number) });
    expect(h.overlay.last('updateFailureRecovery')!.args[0]).toBe('history');
  });

  it('an error with under 0.5 s of audio only shows the message and writes nothing', async () => {
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.capture.feed(0.2);
    h.provider.callbacks.onError!('boom');
    await h.advance(10);
    expect(overlayOps()).toContain('showError');
    expect(h.history).toEqual([]);
    expect(h.savedWavs).toEqual([]);
    expect(h.recorder.state).toBe('idle');
  });

  it('a 0.3 s press is discarded: no stop sent, no archive, no history', async () => {
    await dictate(0.3);
    expect(h.provider.stops).toEqual([]);
    expect(h.provider.cancels).toBe(1);
    expect(h.savedWavs).toEqual([]);
    expect(h.recorder.state).toBe('idle');
  });

  it('refuses a start while the provider is not ready, with the mode message', async () => {
    h.provider.ready = false;
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.recorder.state).toBe('idle');
    expect(h.overlay.last('showError')!.args[0]).toBe(translate('recorder.serverDisconnected'));
    expect(h.capture.opened).toBe(0);
  });

  it.each([
    ['denied', new Error('NotAllowedError: Permission denied'), 'recorder.microphoneUnavailable'],
    ['gone', Object.assign(new Error(''), { name: 'OverconstrainedError', toString: () => 'OverconstrainedError' }), 'recorder.microphoneUnavailable'],
    ['another failure', new Error('sendStart failed'), 'recorder.startFailed'],
  ])('a microphone %s ends the start with its message, back to idle', async (_name, failure, key) => {
    h.capture.failWith = failure;
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.overlay.last('showError')!.args[0]).toBe(translate(key));
    expect(h.recorder.state).toBe('idle');
    expect(h.provider.cancels).toBe(1);
    h.capture.failWith = null;
    await dictate(1);
    expect(h.recorder.state).toBe('processing');
  });

  it.each([
    [false, 'old words'],
    [true, 'new words'],
  ])('with a selection, the edit is pasted only when the server applied it (applied: %s)', async (applied, pasted) => {
    h.bridge.answer('get_recording_context', {
      appContext: { processName: 'notepad.exe', windowTitle: 'Notes', textContext: { source: 'uia', textBefore: '', selectedText: 'old words', textAfter: '' } },
      probe: { editable: true, hwnd: '5', probeId: 1 },
    });
    await dictate(1);
    h.provider.callbacks.onFinal!(final('make it new', { llmText: 'new words', contextApplied: applied }));
    await h.flush();
    expect(h.bridge.callsOf('paste_text')).toMatchObject([{ text: pasted }]);
  });
});

describe('the run and the clean-up settings', () => {
  const withSelection = (textContext: Record<string, unknown>) =>
    h.bridge.answer('get_recording_context', {
      appContext: { processName: 'notepad.exe', windowTitle: 'Notes', textContext: { source: 'uia', textBefore: '', textAfter: '', ...textContext } },
      probe: { editable: true, hwnd: '5', probeId: 1 },
    });

  it.each([
    ['over 6,000 units', { selectedText: 'x'.repeat(6001) }],
    ['marked truncated', { selectedText: 'short', selectionTruncated: true }],
  ])('a selection %s is never pasted over: the result goes to a card and history', async (_name, textContext) => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { contextAwareWritingEnabled: true });
    withSelection(textContext);
    const runId = await dictate(1);
    const start = h.provider.starts[0];
    expect(start.textContext).toBeNull();
    expect(start.appContext).not.toHaveProperty('textContext');
    h.provider.callbacks.onFinal!(final('shorter please', { llmText: 'Shorter, please.' }));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toEqual([]);
    expect(h.overlay.last('showResultCard')!.args).toEqual(['Shorter, please.', 'selection_too_long', runId]);
    expect(h.history).toEqual([expect.objectContaining({ llmText: 'Shorter, please.', isEmpty: false })]);
    expect(h.recorder.activeFallbackToken).toBe(runId);
    expect(h.recorder.state).toBe('idle');
  });

  it('cuts the text around the caret without splitting an emoji at either limit', async () => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { contextAwareWritingEnabled: true });
    // 500 units back from the end, and 300 on from the start, fall inside the emoji.
    withSelection({ selectedText: '', textBefore: 'a😀' + 'b'.repeat(499), textAfter: 'c'.repeat(299) + '😀d', source: 'x'.repeat(63) + '😀' });
    await dictate(1);
    expect(h.provider.starts[0].textContext).toMatchObject({ textBefore: 'b'.repeat(499), textAfter: 'c'.repeat(299), source: 'x'.repeat(63) });
  });

  it.each([
    [1, { disableAi: true, aiPolicy: { allowCall: false, reason: 'duration_below_min' } }],
    [3, { disableAi: false, aiPolicy: { allowCall: true } }],
  ])('a %i s recording against a 2 s clean-up minimum stops with %o', async (seconds, stop) => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { aiEnabled: true, aiMinDurationSec: 2 });
    await dictate(seconds);
    expect(h.provider.stops[0]).toMatchObject(stop);
  });

  it('reads the server clean-up source once per start and keeps it for the run', async () => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { 'server.aiSource': 'custom' });
    const reads = () => h.bridge.callsOf('store_get').filter((a) => (a as { key: string }).key === 'server.aiSource').length;
    const before = reads();
    await dictate(1);
    expect(reads() - before).toBe(1);
    expect(h.provider.starts[0].aiConfig.serverAiSource).toBe('custom');
    // The user's own model cleans up, so the server is told not to.
    expect(h.provider.stops[0]).toMatchObject({ disableAi: true, aiPolicy: { allowCall: true, policy: { route: 'custom' } } });
  });

  it('routes the prompt from the stored presets, rules and hotwords, and history keeps the routing', async () => {
    uninstallFakeBridge();
    h = await makeHarness(advance, {
      promptPresets: [{ id: 'mine', name: 'Mine', systemPrompt: 'my prompt' }], activePresetId: 'mine',
      customHotwordThemes: [{ id: 't', name: 'T', words: ['Vokra'] }], customThemeActive: { t: true }, injectHotwordsToPrompt: true,
    });
    await dictate(1);
    expect(h.provider.starts[0].systemPrompt).toMatch(/^my prompt\n\n用户术语表.*\nVokra$/s);
    expect(h.provider.starts[0].hotwords).toEqual(['Vokra']);
    h.provider.callbacks.onFinal!(final('hello there'));
    await h.advance(10);
    expect(h.history[0]).toMatchObject({ promptPresetId: 'mine', promptPresetName: 'Mine', processName: 'notepad.exe' });
    expect(h.store.get('userStats')).toMatchObject({ totalWords: 11, totalSessions: 1, appUsageCount: { 'notepad.exe': 1 } });
  });

  it('a selection edit with its own AI service tells the run so', async () => {
    uninstallFakeBridge();
    h = await makeHarness(advance, {
      contextAwareWritingEnabled: true, contextSelectionAiProfileId: 'p1',
      'cloudAi.profiles': [{ id: 'p1', provider: 'openai_compat', apiUrl: 'http://127.0.0.1:9/v1', apiKey: 'k', model: 'edit-model' }],
    });
    withSelection({ selectedText: 'old words' });
    await dictate(1);
    expect(h.provider.starts[0]).toMatchObject({
      aiConfig: { selectionAiOverride: true }, selectionAiConfig: { provider: 'openai_compat', model: 'edit-model' },
      textContext: { selectedText: 'old words' },
    });
  });
});

describe('cloud and local recognition in this build', () => {
  const realPaths = (mode: WorkMode) => (mode === 'cloud_api' ? new CloudApiProvider() : mode === 'local' ? new LocalProvider() : h.provider);

  it.each([
    { mode: 'cloud_api', missing: 'cloud_transcribe_raw', answers: {} },
    { mode: 'local', missing: 'local_transcribe_raw', answers: { list_downloaded_models: [{ id: 'sensevoice-small-gguf', complete: true }], preload_local_model: null } },
  ])('$mode: a recognition command that is not built ends the run as a failure kept in history', async ({ mode, missing, answers }) => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { workMode: mode, 'cloudAsr.provider': 'groq_whisper' }, realPaths);
    for (const [cmd, value] of Object.entries(answers)) h.bridge.answer(cmd, value);
    h.bridge.fail(missing, `vokra_error:not_implemented:${missing}`);
    h.recorder.ensureConnection();
    await h.flush();
    await dictate(1);
    await h.advance(10);
    expect(h.overlay.last('showFailureCard')!.args[0]).toMatchObject({ title: translate('recorder.recognitionFailedTitle'), token: 1 });
    expect(h.history).toEqual([expect.objectContaining({ failReasonCode: 'provider_failed', workMode: mode, audioFilePath: '/rec/1.wav' })]);
    expect(h.recorder.state).toBe('idle');
  });

  it.each([
    ['cloud_api', 'doubao_v2', true],
    ['cloud_api', 'groq_whisper', false],
    ['server', 'doubao_v2', false],
  ])('%s with %s shows live text: %s', async (mode, asrProvider, live) => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { workMode: mode, 'cloudAsr.provider': asrProvider, streamingDisplayEnabled: true }, realPaths);
    h.bridge.answer('doubao_stream_open', null).answer('doubao_stream_send', null);
    h.recorder.ensureConnection();
    await h.flush();
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.overlay.last('setStreamingActive')!.args).toEqual([live]);
    h.bridge.fire('asr-partial', { text: 'go for' });
    expect(h.overlay.calls.filter((c) => c.op === 'setStreamingText').map((c) => c.args)).toEqual(live ? [['go for']] : []);
  });

  it.each([
    ['the model list is unreadable', null],
    ['the chosen model is still downloading', [{ id: 'sensevoice-small-gguf', complete: false }]],
    ['only another model is on disk', [{ id: 'whisper-small', complete: true }]],
  ])('local: when %s a press is refused with the model message', async (_name, downloaded) => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { workMode: 'local' }, realPaths);
    if (downloaded) h.bridge.answer('list_downloaded_models', downloaded).answer('preload_local_model', null);
    else h.bridge.fail('list_downloaded_models', 'vokra_error:not_implemented:list_downloaded_models');
    h.recorder.ensureConnection();
    await h.flush();
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.recorder.state).toBe('idle');
    expect(h.overlay.last('showError')!.args[0]).toBe(translate('recorder.modelNotDownloaded'));
    expect(h.history).toEqual([]);
  });
});

describe('a local model the engine cannot load', () => {
  const realLocal = (mode: WorkMode) => (mode === 'local' ? new LocalProvider() : h.provider);
  const LOAD_FAILED =
    'vokra_error:connect_failed:Failed to load model (sensevoice-small-gguf): model load failed: load /m/model.gguf: bad model file (status 4)';

  afterEach(() => setLanguage('zh-CN'));

  async function localHarness() {
    uninstallFakeBridge();
    h = await makeHarness(advance, { workMode: 'local' }, realLocal);
    h.bridge.answer('list_downloaded_models', [{ id: 'sensevoice-small-gguf', complete: true }]);
  }

  it.each(['zh-CN', 'en'] as const)('is not ready after its preload failed, and a press says why (%s)', async (language) => {
    setLanguage(language);
    await localHarness();
    h.bridge.fail('preload_local_model', LOAD_FAILED);
    h.recorder.ensureConnection();
    await h.flush();
    await refreshModeStatus();
    const status = getModeStatus();
    const headline = translate('err.local.modelUnusable');
    expect([status.ready, status.loadFailed, status.blockedReason]).toEqual([false, true, headline]);
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.recorder.state).toBe('idle');
    expect(h.overlay.last('showError')!.args[0]).toBe(headline);
    // The press tried again: a load that works now makes the mode ready.
    expect(h.bridge.callsOf('preload_local_model')).toHaveLength(2);
    h.bridge.answer('preload_local_model', null);
    h.recorder.ensureConnection();
    await h.flush();
    await refreshModeStatus();
    expect([getModeStatus().ready, getModeStatus().loadFailed]).toEqual([true, undefined]);
  });

  it('that fails a dictation tells the model on the card and in history, not a connection', async () => {
    setLanguage('en');
    await localHarness();
    h.bridge.answer('preload_local_model', null);
    h.bridge.fail('local_transcribe_raw', LOAD_FAILED);
    h.recorder.ensureConnection();
    await h.flush();
    await dictate(1);
    await h.advance(10);
    const card = h.overlay.last('showFailureCard')!.args[0] as { title: string; detail: string };
    expect([card.title, card.detail]).toEqual([translate('recorder.recognitionFailedTitle'), translate('err.local.modelUnusable')]);
    expect(h.history).toEqual([expect.objectContaining({ failReasonCode: 'local_model_unusable', workMode: 'local' })]);
    await refreshModeStatus();
    expect(getModeStatus().loadFailed).toBe(true);
  });
});

describe('microphone warnings', () => {
  const ops = (...names: string[]) => h.overlay.calls.filter((c) => names.includes(c.op)).map((c) => [c.op, ...c.args]);

  it('a microphone the system reports muted, confirmed by 0.3 s of zeros, cancels the recording 3 s later without a toast', async () => {
    h.bridge.answer('get_mic_mute_state', { matched: true, muted: true });
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.bridge.callsOf('get_mic_mute_state')[0]).toEqual({ deviceLabel: null });
    h.capture.feed(0.28, 0);
    expect(ops('showMicMutedAlert')).toEqual([]);
    h.capture.feed(0.04, 0);
    expect(ops('showMicMutedAlert')).toEqual([['showMicMutedAlert']]);
    await h.advance(2900);
    expect(h.recorder.state).toBe('recording');
    await h.advance(100);
    expect(h.recorder.state).toBe('idle');
    expect(ops('showCanceled')).toEqual([]);
    expect(h.provider.stops).toEqual([]);
    expect(h.history).toEqual([]);
  });

  it('a mute-state probe the sound server never answers does not hold the recording', async () => {
    h.bridge.handle('get_mic_mute_state', () => new Promise(() => undefined));
    await dictate(1);
    expect(h.bridge.callsOf('get_mic_mute_state')[0]).toEqual({ deviceLabel: null });
    expect(h.recorder.state).toBe('processing');
  });

  it('a mute report is ignored once sound arrives', async () => {
    h.bridge.answer('get_mic_mute_state', { matched: true, muted: true });
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.capture.feed(1);
    await h.advance(4000);
    expect(h.recorder.state).toBe('recording');
    expect(ops('showMicMutedAlert', 'showNoSignalWarning')).toEqual([]);
  });

  it('warns after 2 s of silence before any voice, and after voice only after 5 s', async () => {
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.capture.feed(1.96, 0);
    expect(ops('showNoSignalWarning')).toEqual([]);
    h.capture.feed(0.04, 0);
    expect(ops('showNoSignalWarning')).toEqual([['showNoSignalWarning', { virtualMic: false }]]);
    h.capture.feed(0.5);
    expect(ops('clearWarning').length).toBeGreaterThan(0);
    h.capture.feed(4.96, 100);
    expect(ops('showLowVolumeWarning')).toEqual([]);
    h.capture.feed(0.04, 100);
    expect(ops('showLowVolumeWarning')).toEqual([['showLowVolumeWarning']]);
  });

  it('names the microphone on the first run and again only when it changes', async () => {
    const hints = () => ops('showMicSourceHint');
    for (const seconds of [1, 1]) {
      await dictate(seconds);
      h.provider.callbacks.onFinal!(final('ok'));
      await h.advance(10);
    }
    expect(hints()).toEqual([['showMicSourceHint', { mode: 'auto', label: 'Mic' }]]);
  });
});

describe('microphone choice', () => {
  it('the default microphone opens at once while the sound server has not answered its list', async () => {
    h.bridge.handle('list_capture_endpoints', () => new Promise(() => undefined));
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.recorder.state).toBe('recording');
    expect(h.capture.deviceIds).toEqual(['']);
    expect(h.provider.starts).toHaveLength(1);
  });

  it('opens a real microphone when the last list showed the system default is a virtual device', async () => {
    h.bridge.answer('list_capture_endpoints', [
      { name: 'Cable Output', isVirtual: true, isDefault: true },
      { name: 'USB Audio', isVirtual: false },
    ]);
    vi.stubGlobal('navigator', {
      mediaDevices: {
        enumerateDevices: async () => [
          { kind: 'audioinput', deviceId: 'v1', groupId: '', label: 'Cable Output' },
          { kind: 'audioinput', deviceId: 'u1', groupId: '', label: 'USB Audio (046d:0825)' },
          { kind: 'videoinput', deviceId: 'c1', groupId: '', label: 'Camera' },
        ],
      },
    });
    try {
      // The first run learns the list while it records.
      await dictate(1);
      h.provider.callbacks.onFinal!(final('ok'));
      await h.flush();
      await dictate(1);
    } finally {
      vi.unstubAllGlobals();
    }
    expect(h.capture.deviceIds).toEqual(['', 'u1']);
  });

  it('an explicit microphone is opened as chosen', async () => {
    h.recorder.settings.micId = 'mic-7';
    await dictate(1);
    expect(h.capture.deviceIds).toEqual(['mic-7']);
  });
});

describe('cancel and Escape', () => {
  it('announces a preset switched by key only while idle', async () => {
    h.recorder.showPresetSwitched('Mine');
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.recorder.showPresetSwitched('Other');
    expect(h.overlay.calls.filter((c) => c.op === 'showPresetSwitched').map((c) => c.args)).toEqual([['Mine']]);
  });

  it('Escape while recording cancels: no stop, no history, Canceled toast', async () => {
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.capture.feed(1);
    const runId = h.recorder.activeRunId;
    h.bridge.fire('escape-action', { mode: 'cancel_recording', token: runId });
    await h.flush();
    expect(overlayOps()).toContain('showCanceled');
    expect(h.recorder.state).toBe('idle');
    h.bridge.fire('ptt-up', {});
    await h.advance(100);
    expect(h.provider.stops).toEqual([]);
    expect(h.history).toEqual([]);
  });

  it('Escape during processing deletes what was already written and drops the late final', async () => {
    const runId = await dictate(1);
    h.bridge.fire('escape-action', { mode: 'cancel_processing', token: runId });
    await h.advance(10);
    h.provider.callbacks.onFinal!(final('late'));
    await h.advance(10);
    expect(h.history).toEqual([]);
    expect(h.bridge.callsOf('paste_text')).toEqual([]);
    expect(h.deletedFiles).toEqual(['/rec/1.wav']);
  });

  it('stale tokens are ignored: an old card stays, an old run is not canceled', async () => {
    const first = await dictate(1);
    h.bridge.answer('paste_text', { ok: false, reason: 'clipboard_blocked' });
    h.provider.callbacks.onFinal!(final('one'));
    await h.advance(10);
    expect(h.recorder.activeFallbackToken).toBe(first);
    h.bridge.fire('escape-action', { mode: 'dismiss_fallback', token: first - 1 });
    h.bridge.fire('escape-action', { mode: 'dismiss_fallback', token: 0 });
    expect(h.recorder.activeFallbackToken).toBe(first);
    await dictate(1);
    h.bridge.fire('escape-action', { mode: 'cancel_processing', token: first });
    await h.flush();
    expect(h.recorder.state).toBe('processing');
  });

  it('Escape during the modifier settle wait cancels before anything is pasted', async () => {
    h.bridge.fire('ptt-down', { ctrlKey: true });
    await h.flush();
    h.capture.feed(1);
    const runId = h.recorder.activeRunId;
    h.bridge.fire('ptt-up', { ctrlKey: true });
    await h.flush();
    h.provider.callbacks.onFinal!(final('hello'));
    await h.advance(50);
    h.bridge.fire('escape-action', { mode: 'cancel_recording', token: runId });
    await h.advance(500);
    expect(h.bridge.callsOf('paste_text')).toEqual([]);
    expect(h.history).toEqual([]);
    expect(h.recorder.state).toBe('idle');
  });
});

describe('key events', () => {
  it('ptt-up while the microphone is still opening stops the run as soon as it records', async () => {
    h.capture.openDelayMs = 300;
    h.bridge.fire('ptt-down', {});
    await h.advance(100);
    h.bridge.fire('ptt-up', {});
    await h.advance(300);
    expect(h.recorder.state).toBe('idle');
    expect(h.provider.starts).toHaveLength(1);
    expect(h.provider.cancels).toBe(1);
    expect(h.history).toEqual([]);
  });

  it('hands-free toggles: 400 ms apart the second is ignored, 600 ms apart it stops', async () => {
    h.bridge.fire('toggle-hands-free', {});
    await h.flush();
    expect(h.recorder.state).toBe('recording');
    await h.advance(400);
    h.bridge.fire('toggle-hands-free', {});
    await h.flush();
    expect(h.recorder.state).toBe('recording');
    h.capture.feed(1);
    await h.advance(200);
    h.bridge.fire('toggle-hands-free', {});
    await h.flush();
    expect(h.recorder.state).toBe('processing');
  });

  it('a second toggle during the start sequence stops the run once it records', async () => {
    h.capture.openDelayMs = 1000;
    h.bridge.fire('toggle-hands-free', {});
    await h.advance(600);
    h.bridge.fire('toggle-hands-free', {});
    await h.advance(400);
    expect(h.recorder.state).toBe('idle');
    expect(h.provider.cancels).toBe(1);
  });

  it('ptt-down during a hands-free recording is ignored', async () => {
    h.bridge.fire('toggle-hands-free', {});
    await h.flush();
    await h.advance(600);
    h.bridge.fire('ptt-down', {});
    h.bridge.fire('ptt-up', {});
    await h.flush();
    expect(h.recorder.state).toBe('recording');
  });

  it('hands-free recording warns at 240 s and stops and processes at 300 s', async () => {
    h.bridge.fire('toggle-hands-free', {});
    await h.flush();
    h.capture.feed(1);
    await h.advance(239_999);
    expect(overlayOps()).not.toContain('showTimeoutWarning');
    await h.advance(1);
    expect(overlayOps()).toContain('showTimeoutWarning');
    await h.advance(60_000);
    expect(h.recorder.state).toBe('processing');
    expect(h.provider.stops).toHaveLength(1);
  });

  it('a 200 ms recording with muting on never mutes; a long one mutes and restores', async () => {
    h.recorder.settings.muteSystemAudio = true;
    await dictate(0.2);
    expect(h.bridge.callsOf('mute_system_output')).toEqual([]);
    await dictate(1);
    expect(h.bridge.callsOf('mute_system_output')).toHaveLength(1);
    expect(h.bridge.callsOf('restore_system_output')).toHaveLength(1);
  });

  const muteCalls = () => h.bridge.calls.map((c) => c.cmd).filter((cmd) => /_system_output$/.test(cmd));

  it('every dictation in a row mutes and then restores', async () => {
    h.recorder.settings.muteSystemAudio = true;
    for (const text of ['one', 'two', 'three']) {
      await dictate(1);
      h.provider.callbacks.onFinal!(final(text));
      await h.flush();
      expect(h.recorder.state).toBe('idle');
    }
    expect(muteCalls()).toEqual(Array(3).fill(['mute_system_output', 'restore_system_output']).flat());
  });

  it.each([
    ['fails', () => Promise.reject('SetMute(true): the sound server did not answer in time')],
    ['never answers', () => new Promise(() => undefined)],
  ])('a mute that %s is still restored when the recording stops, and the next run mutes again', async (_, mute) => {
    h.recorder.settings.muteSystemAudio = true;
    h.bridge.handle('mute_system_output', mute);
    await dictate(1);
    expect(muteCalls()).toEqual(['mute_system_output', 'restore_system_output']);
    h.provider.callbacks.onFinal!(final('ok'));
    await h.flush();
    h.bridge.answer('mute_system_output', true);
    await dictate(1);
    expect(muteCalls()).toEqual(Array(2).fill(['mute_system_output', 'restore_system_output']).flat());
  });
});

describe('time-outs', () => {
  it.each([
    [1, 15_500, 30_500, 30_000],
    [10, 20_000, 35_000, 30_000],
    [60, 45_000, 60_000, 45_000],
    [120, 45_000, 90_000, 63_000],
    [300, 45_000, 90_000, 135_000],
    [600, 45_000, 90_000, 180_000],
  ])('processing time-out for %i s: server %i, cloud %i, local %i', (d, server, cloud, local) => {
    expect(computeProcessingTimeoutMs(d, 'server')).toBe(server);
    expect(computeProcessingTimeoutMs(d, 'cloud_api')).toBe(cloud);
    expect(computeProcessingTimeoutMs(d, 'local')).toBe(local);
  });

  it('a late final 10 s after the time-out is taken and pasted', async () => {
    await dictate(1);
    await h.advance(15_500);
    expect(h.recorder.state).toBe('idle');
    expect(overlayOps()).toContain('showAwaitingLateResult');
    await h.advance(10_000);
    h.provider.callbacks.onFinal!(final('late text'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
    expect(h.history).toEqual([expect.objectContaining({ llmText: 'late text' })]);
    await h.advance(10_000);
    expect(overlayOps()).not.toContain('showFailureCard');
  });

  it('without a final the card shows at 15 s and one arriving at 16 s is dropped', async () => {
    await dictate(1);
    await h.advance(15_500 + 15_000);
    expect(overlayOps()).toContain('showFailureCard');
    expect(h.history).toEqual([expect.objectContaining({ failReasonCode: 'processing_timeout', audioFilePath: '/rec/1.wav' })]);
    await h.advance(1000);
    h.provider.callbacks.onFinal!(final('too late'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toEqual([]);
    expect(h.history).toHaveLength(1);
  });

  it('an insertion that hangs hands the text back after 15 s', async () => {
    h.bridge.handle('paste_text', () => new Promise(() => undefined));
    const runId = await dictate(1);
    h.provider.callbacks.onFinal!(final('stuck'));
    await h.advance(14_999);
    expect(overlayOps()).not.toContain('showResultCard');
    await h.advance(1);
    expect(h.overlay.last('showResultCard')!.args).toEqual(['stuck', 'insertion_timeout', runId]);
    expect(h.recorder.state).toBe('idle');
  });
});

describe('settings', () => {
  it.each([
    [{}, { micId: '', aiMinDurationSec: 0, language: '', protectClipboard: true }],
    [{ micId: 'Default', aiMinDurationSec: 'x', language: 'auto' }, { micId: '', aiMinDurationSec: 0, language: '' }],
    [{ micId: 42, aiMinDurationSec: 999, language: ' en ' }, { micId: '42', aiMinDurationSec: 300, language: 'en' }],
    [{ aiMinDurationSec: -4, protectClipboard: 0, hotwords: ['a', ' a ', '', 3, 'b'] }, { aiMinDurationSec: 0, protectClipboard: false, hotwords: ['a', 'b'] }],
  ])('reads %j soundly', (raw, expected) => {
    expect(readRecorderSettings(raw)).toMatchObject(expected);
  });

  it('junk stored settings still give a working dictation', async () => {
    uninstallFakeBridge();
    h = await makeHarness(advance, { selectedMic: { bad: 1 }, aiMinDurationSec: 'ten', workMode: 7, 'server.language': [], protectClipboard: 'no' });
    await dictate(1);
    h.provider.callbacks.onFinal!(final('ok'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
  });
});

describe('the clean-up switch seen by the recorder', () => {
  it('a flipped switch reaches the next run, and its toast shows only while idle', async () => {
    h.recorder.setAiEnabledCache(false);
    h.recorder.showAiCleanupToggled(false);
    await dictate(1);
    expect(h.provider.starts[0]).toMatchObject({ disableAi: true, aiConfig: { aiEnabled: false } });
    h.recorder.showAiCleanupToggled(true);
    expect(h.overlay.calls.filter((c) => c.op === 'showAiCleanupToggled').map((c) => c.args)).toEqual([[false]]);
  });

  it('says a tray click the switch did not follow while idle', async () => {
    h.recorder.showAiCleanupRefused('not saved');
    expect(h.overlay.calls.filter((c) => c.op === 'showError').map((c) => c.args)).toEqual([['not saved']]);
  });
});

describe('a session that misbehaves around its result', () => {
  it.each([
    ['a provider error', 'vokra_error:provider_failed:upstream closed'],
    ['a dropped socket', CONNECTION_LOST_ERROR],
  ])('a final followed by %s before done still pastes once and writes one record', async (_name, error) => {
    const runId = await dictate(1);
    h.provider.callbacks.onFinal!(final('hello there'));
    h.provider.callbacks.onError!(error);
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toMatchObject([{ text: 'hello there' }]);
    expect(h.history).toEqual([expect.objectContaining({ llmText: 'hello there', isEmpty: false, audioFilePath: '/rec/1.wav' })]);
    expect(overlayOps()).not.toContain('showFailureCard');
    expect(h.recorder.activeFallbackToken).not.toBe(runId);
    expect(h.recorder.state).toBe('idle');
  });

  it('a duplicate final is ignored: one paste, one record', async () => {
    await dictate(1);
    h.provider.callbacks.onFinal!(final('once'));
    h.provider.callbacks.onFinal!(final('twice'));
    await h.advance(10);
    h.provider.callbacks.onFinal!(final('thrice'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toMatchObject([{ text: 'once' }]);
    expect(h.history).toEqual([expect.objectContaining({ llmText: 'once' })]);
  });

  it('done while still recording is the server ending the session: its own card, the recording kept', async () => {
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.capture.feed(1);
    // After its done the real provider has no session left to stop.
    h.provider.stopAccepted = false;
    h.provider.callbacks.onDone!();
    await h.advance(10);
    h.bridge.fire('ptt-up', {});
    await h.advance(10);
    expect(h.overlay.last('showFailureCard')!.args[0]).toMatchObject({ title: translate('recorder.protocolIncompleteTitle') });
    expect(h.overlay.calls.filter((c) => c.op === 'showFailureCard')).toHaveLength(1);
    expect(h.history).toEqual([expect.objectContaining({ failReasonCode: 'provider_failed', audioFilePath: '/rec/1.wav' })]);
    expect(h.capture.stopped).toBeGreaterThan(0);
    expect(h.provider.stops).toEqual([]);
    expect(h.recorder.state).toBe('idle');
  });

  it('an error from a session that already ended changes nothing', async () => {
    h.bridge.answer('paste_text', { ok: false, reason: 'clipboard_blocked' });
    const runId = await dictate(1);
    h.provider.callbacks.onFinal!(final('kept'));
    await h.advance(10);
    const sent = h.overlay.calls.length;
    h.provider.callbacks.onError!('late failure');
    await h.advance(10);
    expect(h.overlay.calls.slice(sent)).toEqual([]);
    expect(h.history).toEqual([expect.objectContaining({ llmText: 'kept' })]);
    expect(h.recorder.activeFallbackToken).toBe(runId);
  });

  it('a start is refused while a late final is being finalised, and accepted once it is done', async () => {
    let releasePaste: (v: unknown) => void = () => undefined;
    h.bridge.handle('paste_text', () => new Promise((r) => (releasePaste = r)));
    await dictate(1);
    await h.advance(15_500);
    h.provider.callbacks.onFinal!(final('late words'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.recorder.state).toBe('idle');
    expect(h.provider.starts).toHaveLength(1);
    releasePaste({ ok: true, strategy: 'wm_paste' });
    await h.advance(10);
    h.bridge.fire('ptt-down', {});
    await h.flush();
    expect(h.recorder.state).toBe('recording');
    expect(h.history).toEqual([expect.objectContaining({ llmText: 'late words' })]);
  });

  it('pastes without waiting for the store to take its record, and tells the windows only once it has', async () => {
    let releaseAdd: () => void = () => undefined;
    h.bridge.handle('history_add', (a) => new Promise<void>((r) => (releaseAdd = () => (h.history.push((a as { record: Record<string, unknown> }).record), r()))));
    const updates = () => h.bridge.emitted.filter((e) => e.event === 'history-updated');
    await dictate(1);
    h.provider.callbacks.onFinal!(final('while the store is busy'));
    await h.advance(10);
    expect(h.bridge.callsOf('history_add')).toHaveLength(1);
    expect(h.bridge.callsOf('paste_text')).toEqual([expect.objectContaining({ text: 'while the store is busy' })]);
    expect(h.recorder.state).toBe('idle');
    expect(h.recorder.history.writesPending()).toBe(true);
    expect(updates()).toEqual([]);
    releaseAdd();
    await h.advance(10);
    expect(h.history).toEqual([expect.objectContaining({ llmText: 'while the store is busy' })]);
    expect(h.recorder.history.writesPending()).toBe(false);
    expect(updates()).toHaveLength(1);
    expect(h.deletedFiles).toEqual([]);
  });

  it('a record the store refuses after the paste is taken back with its recording', async () => {
    h.bridge.handle('history_add', () => Promise.reject(new Error('database is locked')));
    await dictate(1);
    h.provider.callbacks.onFinal!(final('pasted anyway'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
    expect(h.deletedFiles).toEqual(['/rec/1.wav']);
    expect(h.bridge.callsOf('history_delete')).toEqual([{ id: (h.bridge.callsOf('history_add')[0] as { record: { id: string } }).record.id }]);
  });
});

describe('a dictation the store could not keep', () => {
  /** The overlay commands sent so far, as the states they leave the page in. */
  const overlayStates = () =>
    h.bridge.calls
      .filter((c) => ['present_overlay', 'update_overlay_state', 'hide_overlay'].includes(c.cmd))
      .map((c) => (c.cmd === 'hide_overlay' ? { state: 'blank' } : (c.args as { data: Record<string, unknown> }).data));
  const toasts = () => overlayStates().filter((d) => d.state === 'toast').map((d) => d.toastText);
  const NOT_SAVED = () => translate('overlay.toastNotSavedInHistory');

  it.each([
    ['the disk is full', () => Promise.reject(new Error('database or disk is full'))],
    ['the database stays locked past its wait', () => Promise.reject(new Error('database is locked'))],
  ])('is told once its text is pasted when %s', async (_cause, refuse) => {
    h.bridge.handle('history_add', refuse);
    await dictate(1);
    h.provider.callbacks.onFinal!(final('pasted anyway'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
    expect(h.recorder.state).toBe('idle');
    expect(overlayStates().at(-1)).toMatchObject({ state: 'toast', toastText: NOT_SAVED(), toastTone: 'warn' });
    await h.advance(5000);
    expect(overlayStates().at(-1)).toEqual({ state: 'blank' });
    expect(toasts()).toEqual([NOT_SAVED()]);
  });

  it('is told when the store refuses the record long after the paste, and in Chinese in the Chinese interface', async () => {
    let refuse: () => void = () => undefined;
    h.bridge.handle('history_add', () => new Promise<void>((_, reject) => (refuse = () => reject(new Error('database or disk is full')))));
    const language = getLanguage();
    setLanguage('zh-CN');
    try {
      await dictate(1);
      h.provider.callbacks.onFinal!(final('while a restore holds the store'));
      await h.advance(3000);
      expect(overlayStates().at(-1)).toEqual({ state: 'blank' });
      refuse();
      await h.advance(10);
      expect(toasts()).toEqual(['这次听写没有存进历史记录']);
      expect(h.deletedFiles).toEqual(['/rec/1.wav']);
    } finally {
      setLanguage(language);
    }
  });

  it.each([
    ['before the card is up', true],
    ['while the card is up', false],
  ])('waits for a result card the user still needs when the store refuses the record %s, then tells it', async (_when, early) => {
    let refuse: () => void = () => undefined;
    h.bridge.handle('history_add', () =>
      early ? Promise.reject(new Error('database or disk is full')) : new Promise<void>((_, reject) => (refuse = () => reject(new Error('database is locked')))));
    h.bridge.answer('paste_text', { ok: false, reason: 'clipboard_blocked' });
    await dictate(1);
    h.provider.callbacks.onFinal!(final('copy me'));
    await h.advance(10);
    expect(overlayStates().at(-1)).toMatchObject({ state: 'fallback', fallbackText: 'copy me' });
    refuse();
    await h.advance(5000);
    expect(overlayStates().at(-1)).toMatchObject({ state: 'fallback', fallbackText: 'copy me' });
    expect(toasts()).toEqual([]);
    h.recorder.handleCardDismissed({ reason: 'copied', token: h.recorder.activeFallbackToken });
    await h.advance(10);
    expect(toasts()).toEqual([NOT_SAVED()]);
  });

  /** The first record waits until `refuse()`; later ones are stored. */
  function refuseFirstRecordLater() {
    let refuse: () => void = () => undefined;
    let first = true;
    h.bridge.handle('history_add', (a) => {
      if (!first) return void h.history.push((a as { record: Record<string, unknown> }).record);
      first = false;
      return new Promise<void>((_, reject) => (refuse = () => reject(new Error('database is locked'))));
    });
    return () => refuse();
  }

  it.each([
    ['recording', 'en', 'An earlier dictation was not saved in history'],
    ['starting', 'zh-CN', '之前的一次听写没有存进历史记录'],
  ] as const)('refused while the next dictation is %s, names an earlier dictation once the next one is pasted (%s)', async (phase, language, words) => {
    const refuse = refuseFirstRecordLater();
    const before = getLanguage();
    setLanguage(language);
    try {
      await dictate(1);
      h.provider.callbacks.onFinal!(final('first words'));
      await h.advance(10);
      expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
      const context = h.bridge.callsOf('get_recording_context').length;
      let started: () => void = () => undefined;
      if (phase === 'starting') {
        // The next start waits for the target's context, its pill still "waiting".
        const answer = { appContext: { processName: 'notepad.exe' }, probe: { editable: true, hwnd: '5', probeId: 2 } };
        h.bridge.handle('get_recording_context', () => new Promise((resolve) => (started = () => resolve(answer))));
      }
      h.bridge.fire('ptt-down', { source: 'test' });
      await h.flush();
      expect(h.bridge.callsOf('get_recording_context')).toHaveLength(context + 1);
      refuse();
      await h.advance(10);
      // The dictation under way keeps its pill.
      expect(toasts()).toEqual([]);
      expect(overlayStates().at(-1)).toMatchObject({ state: phase === 'starting' ? 'waiting' : 'listening' });
      started();
      await h.flush();
      expect(h.recorder.state).toBe('recording');
      h.capture.feed(1);
      await h.advance(1000);
      expect(toasts()).toEqual([]);
      h.bridge.fire('ptt-up', { source: 'test' });
      await h.flush();
      h.provider.callbacks.onFinal!(final('second words'));
      await h.advance(10);
      expect(h.bridge.callsOf('paste_text')).toHaveLength(2);
      expect(h.history).toEqual([expect.objectContaining({ llmText: 'second words' })]);
      expect(toasts()).toEqual([words]);
    } finally {
      setLanguage(before);
    }
  });

  it('refused while a timed-out dictation awaits its late result, is told once that result is pasted', async () => {
    const refuse = refuseFirstRecordLater();
    await dictate(1);
    h.provider.callbacks.onFinal!(final('first words'));
    await h.advance(10);
    await dictate(1);
    await h.advance(15_500);
    expect(overlayStates().at(-1)).toMatchObject({ state: 'thinking', thinkingNote: 'late' });
    refuse();
    await h.advance(10);
    expect(toasts()).toEqual([]);
    h.provider.callbacks.onFinal!(final('late words'));
    await h.advance(10);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(2);
    expect(toasts()).toEqual([translate('overlay.toastEarlierNotSavedInHistory')]);
  });

  it('names an earlier dictation when the refusal lands after the next one was saved, and this one when its own is refused too', async () => {
    const refuse = refuseFirstRecordLater();
    await dictate(1);
    h.provider.callbacks.onFinal!(final('first words'));
    await h.advance(10);
    await dictate(1);
    h.provider.callbacks.onFinal!(final('second words'));
    await h.advance(10);
    expect(h.history).toHaveLength(1);
    refuse();
    await h.advance(10);
    expect(toasts()).toEqual([translate('overlay.toastEarlierNotSavedInHistory')]);

    // Both refused while the third one's card is up: one notice names both.
    let refuseThird: () => void = () => undefined;
    let refuseFourth: () => void = () => undefined;
    h.bridge.handle('history_add', () => new Promise<void>((_, reject) => (refuseThird = () => reject(new Error('database is locked')))));
    await dictate(1);
    h.provider.callbacks.onFinal!(final('third words'));
    await h.advance(10);
    h.bridge.handle('history_add', () => new Promise<void>((_, reject) => (refuseFourth = () => reject(new Error('database is locked')))));
    h.bridge.answer('paste_text', { ok: false, reason: 'clipboard_blocked' });
    await dictate(1);
    h.provider.callbacks.onFinal!(final('fourth words'));
    await h.advance(10);
    refuseThird();
    refuseFourth();
    await h.advance(10);
    expect(overlayStates().at(-1)).toMatchObject({ state: 'fallback', fallbackText: 'fourth words' });
    h.recorder.handleCardDismissed({ reason: 'user_closed', token: h.recorder.activeFallbackToken });
    await h.advance(10);
    expect(toasts().at(-1)).toBe(translate('overlay.toastNotSavedThisAndEarlier'));
  });

  it('tells a recording that could not be saved beside a record that was', async () => {
    h.bridge.handle('save_pcm_as_wav_raw', () => Promise.reject(new Error('Failed to write audio file: No space left on device')));
    await dictate(1);
    h.provider.callbacks.onFinal!(final('kept without its sound'));
    await h.advance(10);
    expect(h.history).toEqual([expect.not.objectContaining({ audioFilePath: expect.anything() })]);
    expect(toasts()).toEqual([translate('overlay.toastRecordingNotSaved')]);
  });

  it('says nothing when both were kept', async () => {
    await dictate(1);
    h.provider.callbacks.onFinal!(final('all kept'));
    await h.advance(5000);
    expect(h.history).toHaveLength(1);
    expect(toasts()).toEqual([]);
  });
});

describe('the restart after a restore', () => {
  it('waits while a dictation records, pastes and stores its record, and then restarts once', async () => {
    let releaseAdd: () => void = () => undefined;
    h.bridge.handle('history_add', (a) => new Promise<void>((r) => (releaseAdd = () => (h.history.push((a as { record: Record<string, unknown> }).record), r()))));
    h.bridge.answer('restart_app', null);
    h.bridge.fire('ptt-down', { source: 'test' });
    await h.flush();
    expect(h.recorder.state).toBe('recording');
    restartWhenIdle(() => h.recorder.dictationInProgress());
    h.capture.feed(3);
    await h.advance(3000);
    expect(h.bridge.callsOf('restart_app')).toEqual([]);
    h.bridge.fire('ptt-up', { source: 'test' });
    await h.advance(2000);
    expect(h.recorder.state).toBe('processing');
    expect(h.bridge.callsOf('restart_app')).toEqual([]);
    h.provider.callbacks.onFinal!(final('not cut off'));
    await h.advance(2000);
    expect(h.bridge.callsOf('paste_text')).toHaveLength(1);
    expect(h.bridge.callsOf('restart_app')).toEqual([]);
    releaseAdd();
    await h.advance(1000);
    expect(h.history).toHaveLength(1);
    expect(h.bridge.callsOf('restart_app')).toHaveLength(1);
    await h.advance(5000);
    expect(h.bridge.callsOf('restart_app')).toHaveLength(1);
  });
});

describe('the recording time on the pill', () => {
  const listeningTimes = () =>
    h.bridge
      .callsOf('update_overlay_state')
      .map((a) => (a as { data: { state: string; elapsedSec: number } }).data)
      .filter((d) => d.state === 'listening')
      .map((d) => d.elapsedSec);

  it('follows the recording, not the wall clock, which may jump while the user speaks', async () => {
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.capture.feed(1);
    await h.advance(1000);
    vi.setSystemTime(Date.now() + 3_600_000);
    await h.advance(500);
    expect(listeningTimes().at(-1)).toBeCloseTo(1.5, 1);
  });
});

describe('what the overlay holds after a run ends', () => {
  const OVERLAY_COMMANDS = ['present_overlay', 'update_overlay_state', 'hide_overlay'];
  /** The overlay commands sent so far, as the states they leave the page in. */
  const overlayStates = () =>
    h.bridge.calls
      .filter((c) => OVERLAY_COMMANDS.includes(c.cmd))
      .map((c) => (c.cmd === 'hide_overlay' ? { state: 'blank' } : ((c.args as { data: Record<string, unknown> }).data)));
  const held = () => overlayStates().at(-1)!;

  async function pressAndFeed(seconds: number) {
    h.bridge.fire('ptt-down', {});
    await h.flush();
    h.capture.feed(seconds);
    return h.recorder.activeRunId;
  }

  it.each([
    { ending: 'inserted', act: async () => (await dictate(1), h.provider.callbacks.onFinal!(final('hello'))), state: 'blank' },
    {
      ending: 'paste failed: result card',
      act: async () => {
        h.bridge.answer('paste_text', { ok: false, reason: 'clipboard_blocked' });
        await dictate(1);
        h.provider.callbacks.onFinal!(final('hello'));
      },
      state: 'fallback', fields: { fallbackText: 'hello', fallbackReason: 'clipboard_blocked' }, stays: true,
    },
    {
      ending: 'result card within 4 s of the time-limit warning',
      act: async () => {
        h.bridge.answer('paste_text', { ok: false, reason: 'clipboard_blocked' });
        await pressAndFeed(1);
        h.bridge.fire('ptt-timeout-warning', {});
        h.bridge.fire('ptt-up', {});
        await h.flush();
        h.provider.callbacks.onFinal!(final('hello'));
      },
      state: 'fallback', fields: { fallbackText: 'hello' }, stays: true,
    },
    {
      ending: 'recognition returned no text',
      act: async () => (await dictate(1), h.provider.callbacks.onASR!({ text: '', asrMs: 5, durationSec: 1 })),
      state: 'toast', fields: { toastText: translate('overlay.toastNoText') },
    },
    {
      ending: 'text processing removed everything',
      act: async () => (await dictate(1), h.provider.callbacks.onFinal!(final('um', { llmText: '  ' }))),
      state: 'failure', fields: { failureTitle: translate('recorder.emptyAfterProcessingTitle') },
    },
    {
      ending: 'provider error with a recording',
      act: async () => (await dictate(1), h.provider.callbacks.onError!('boom')),
      state: 'failure', fields: { failureTitle: translate('recorder.recognitionFailedTitle'), failureRecovery: 'history' },
    },
    {
      ending: 'provider error under 0.5 s',
      act: async () => (await pressAndFeed(0.2), h.provider.callbacks.onError!('boom')),
      state: 'error',
    },
    {
      ending: 'provider ended without result',
      act: async () => (await dictate(1), h.provider.callbacks.onDone!()),
      state: 'failure', fields: { failureTitle: translate('recorder.protocolIncompleteTitle') },
    },
    {
      ending: 'stop not accepted',
      act: async () => ((h.provider.stopAccepted = false), await dictate(1)),
      state: 'failure', fields: { failureTitle: translate('recorder.connectionLostTitle') },
    },
    {
      ending: 'processing timed out: the late-result note',
      act: async () => (await dictate(1), await h.advance(15_500)),
      state: 'thinking', fields: { thinkingNote: 'late' },
    },
    {
      ending: 'processing timed out and nothing came',
      act: async () => (await dictate(1), await h.advance(15_500 + 15_000)),
      state: 'failure', fields: { failureTitle: translate('recorder.processingTimeoutTitle') },
    },
    {
      ending: 'a late result pasted',
      act: async () => (await dictate(1), await h.advance(15_500 + 5_000), h.provider.callbacks.onFinal!(final('late'))),
      state: 'blank',
    },
    { ending: 'recording under 0.5 s', act: async () => void (await dictate(0.3)), state: 'blank' },
    {
      ending: 'canceled while recording',
      act: async () => h.bridge.fire('escape-action', { mode: 'cancel_recording', token: await pressAndFeed(1) }),
      state: 'toast', fields: { toastText: translate('overlay.toastCanceled') },
    },
    {
      ending: 'canceled while processing',
      act: async () => h.bridge.fire('escape-action', { mode: 'cancel_processing', token: await dictate(1) }),
      state: 'toast', fields: { toastText: translate('overlay.toastCanceled') },
    },
    {
      ending: 'start refused',
      act: async () => ((h.provider.ready = false), h.bridge.fire('ptt-down', {})),
      state: 'error', fields: { errorMessage: translate('recorder.serverDisconnected') },
    },
    {
      ending: 'start failed',
      act: async () => ((h.capture.failWith = new Error('NotAllowedError')), h.bridge.fire('ptt-down', {})),
      state: 'error', fields: { errorMessage: translate('recorder.microphoneUnavailable') },
    },
  ])('$ending: the page holds $state, and nothing turns it back into listening', async ({ act, state, fields, stays }) => {
    await act();
    await h.advance(10);
    expect(held()).toMatchObject({ state, ...fields });
    const sent = overlayStates().length;
    await h.advance(60_000);
    const later = overlayStates().slice(sent).map((p) => p.state);
    // A card or toast may only be hidden by its own time limit (or updated in place).
    expect(later.every((s) => s === 'blank' || s === state || (state === 'thinking' && s === 'failure'))).toBe(true);
    if (stays) expect(held()).toMatchObject({ state, ...fields });
  });
});
