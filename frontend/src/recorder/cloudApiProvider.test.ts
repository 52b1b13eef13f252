import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import { CloudApiProvider, hasUsableLivePath } from './cloudApiProvider';
import type { FinalResult, RunStartOptions } from './types';

let fake: FakeBridge;
let provider: CloudApiProvider;
let events: unknown[][];
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

function setup(settings: Record<string, unknown>) {
  ({ fake } = installMemoryStore(settings));
  fake.answer('cloud_transcribe_raw', { text: 'buffered text', elapsed_ms: 321 });
  for (const prefix of ['doubao_stream', 'qwen_stream', 'qwen_audio_stream', 'openai_live', 'gemini_live']) {
    fake.answer(`${prefix}_open`, null).answer(`${prefix}_send`, null).answer(`${prefix}_finish`, 'live text').answer(`${prefix}_close`, null);
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  events = [];
  provider = new CloudApiProvider();
});
afterEach(() => {
  provider.disconnect();
  uninstallFakeBridge();
  vi.useRealTimers();
});

const options = (over: Partial<RunStartOptions> = {}): RunStartOptions => ({
  runId: 1, operationId: 'op-1', aiConfig: { workMode: 'cloud_api', aiEnabled: false, aiMinDurationSec: 0, serverAiSource: 'managed' },
  disableAi: true, aiMinDurationSec: 0, clientMeta: null, appContext: null, textContext: null, streamingDisplay: false,
  hotwords: ['Vokra'], ...over,
});

/** 16 kHz silence-free PCM of `seconds`, in 100 ms chunks. */
const speak = (seconds: number) => {
  for (let i = 0; i < Math.round(seconds * 10); i++) provider.sendAudio(new Uint8Array(3200).fill(7));
};

async function run(seconds: number, over: Partial<RunStartOptions> = {}) {
  await provider.connect({
    onASR: (e) => events.push(['asr', e.text]),
    onFinal: (f: FinalResult) => events.push(['final', f]),
    onDone: () => events.push(['done']),
    onError: (m) => events.push(['error', m]),
    onPartialASR: (t) => events.push(['partial', t]),
  });
  expect(provider.start(options(over))).toBe(true);
  await advance(0);
  for (let i = 0; i < Math.round(seconds * 10); i++) {
    speak(0.1);
    await advance(100);
  }
  expect(provider.stop({})).toBe(true);
  await advance(50);
}

const sentBytes = (cmd: string) =>
  fake.callsOf(cmd).reduce((n, a) => n + Buffer.from((a as { pcmB64: string }).pcmB64, 'base64').byteLength, 0);
const bufferedBytes = () => {
  const body = fake.callsOf('cloud_transcribe_raw')[0] as unknown as Uint8Array;
  const headerLen = new DataView(body.buffer, body.byteOffset).getUint32(0, true);
  return { header: JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + headerLen))), audio: body.byteLength - 4 - headerLen };
};

describe('the cloud recognition path', () => {
  it('streams Doubao live even with live display off, and takes the text from its finish', async () => {
    setup({ 'cloudAsr.provider': 'doubao_v2', 'cloudAsr.apiKey': 'k', 'cloudAsr.appId': 'app' });
    await run(1);
    expect(fake.callsOf('doubao_stream_open')).toEqual([
      { config: { provider: 'doubao_v2', api_key: 'k', app_id: 'app' }, hotwords: ['Vokra'], realtime: false, sampleRate: 16000 },
    ]);
    // A batch right after the open, then one about every 200 ms, the rest before the finish: nothing lost.
    expect(fake.callsOf('doubao_stream_send').length).toBeGreaterThanOrEqual(3);
    expect(sentBytes('doubao_stream_send')).toBe(32000);
    expect(fake.callsOf('cloud_transcribe_raw')).toEqual([]);
    expect(events).toEqual([['asr', 'live text'], ['final', expect.objectContaining({ asrText: 'live text', llmText: 'live text', durationSec: 1 })], ['done']]);
    // Every live session is closed afterwards, after the finish.
    const order = fake.calls.map((c) => c.cmd).filter((c) => c.endsWith('_finish') || c.endsWith('_close'));
    expect(order).toEqual(['doubao_stream_finish', 'doubao_stream_close', 'qwen_stream_close', 'qwen_audio_stream_close', 'openai_live_close', 'gemini_live_close']);
  });

  it.each([
    ['Qwen realtime without a workspace id', { 'cloudAsr.provider': 'qwen_realtime', streamingDisplayEnabled: true }],
    ['a buffered-only service', { 'cloudAsr.provider': 'groq_whisper', streamingDisplayEnabled: true, 'cloudAsr.baseUrl': 'http://127.0.0.1:9/v1', 'cloudAsr.protocol': 'chat' }],
  ])('%s sends the whole recording in one request', async (_name, settings: Record<string, unknown>) => {
    setup(settings);
    await run(1);
    expect(fake.calls.filter((c) => c.cmd.endsWith('_open'))).toEqual([]);
    const { header, audio } = bufferedBytes();
    expect(audio).toBe(32000);
    expect(header).toMatchObject({ sample_rate: 16000, hotwords: ['Vokra'], asr_config: { provider: settings['cloudAsr.provider'] } });
    if (settings['cloudAsr.baseUrl']) expect(header.asr_config.extra).toEqual({ baseUrl: 'http://127.0.0.1:9/v1', protocol: 'chat' });
    expect(events[0]).toEqual(['asr', 'buffered text']);
  });

  it('a live open that fails goes on buffered with all the audio, including what came before the failure', async () => {
    setup({ 'cloudAsr.provider': 'openai_live_transcribe', streamingDisplayEnabled: true, 'cloudAsr.model': 'gpt-live-transcribe' });
    fake.handle('openai_live_open', async () => {
      await new Promise((r) => setTimeout(r, 300));
      throw 'vokra_error:provider_unreachable:refused';
    });
    await run(1);
    expect(fake.callsOf('openai_live_open')[0]).toMatchObject({ config: { extra: { model: 'gpt-live-transcribe' } }, realtime: true });
    expect(fake.callsOf('openai_live_send')).toEqual([]);
    expect(bufferedBytes().audio).toBe(32000);
    expect(events.map((e) => e[0])).toEqual(['asr', 'final', 'done']);
  });

  it('a live open that completes after the stop streams nothing: the recording went as one request', async () => {
    setup({ 'cloudAsr.provider': 'doubao_v2', 'cloudAsr.apiKey': 'k', 'cloudAsr.appId': 'app' });
    fake.handle('doubao_stream_open', async () => {
      await new Promise((r) => setTimeout(r, 1500));
      return null;
    });
    fake.handle('cloud_transcribe_raw', async () => {
      await new Promise((r) => setTimeout(r, 2000));
      return { text: 'buffered text', elapsed_ms: 2000 };
    });
    await run(1);
    await advance(5000);
    expect(bufferedBytes().audio).toBe(32000);
    expect(fake.callsOf('doubao_stream_send')).toEqual([]);
    expect(fake.callsOf('doubao_stream_finish')).toEqual([]);
    expect(events.map((e) => e[0])).toEqual(['asr', 'final', 'done']);
  });

  it('a live finish that fails is retried as one buffered request', async () => {
    setup({ 'cloudAsr.provider': 'doubao_v2' });
    fake.fail('doubao_stream_finish', 'vokra_error:provider_timeout:slow');
    await run(1);
    expect(bufferedBytes().audio).toBe(32000);
    expect(events[0]).toEqual(['asr', 'buffered text']);
  });

  it('a live send that fails skips the finish: the whole recording goes as one request, and no more is streamed', async () => {
    setup({ 'cloudAsr.provider': 'gemini_live_transcribe', streamingDisplayEnabled: true });
    let sends = 0;
    fake.handle('gemini_live_send', async () => {
      sends += 1;
      if (sends === 2) throw 'vokra_error:provider_unreachable:Failed to send audio: the connection was lost';
      return null;
    });
    await run(1);
    expect(sends).toBe(2);
    expect(fake.callsOf('gemini_live_finish')).toEqual([]);
    expect(bufferedBytes().audio).toBe(32000);
    expect(events.map((e) => e[0])).toEqual(['asr', 'final', 'done']);
    expect(events[0]).toEqual(['asr', 'buffered text']);
  });

  it('an omni model goes out as qwen_omni with its model name and is not cleaned up again', async () => {
    setup({ 'cloudAsr.provider': 'qwen_omni_35_plus', 'cloudAsr.omniSystemPrompt': 'Tidy.' });
    await run(1, { aiConfig: { workMode: 'cloud_api', aiEnabled: true, aiMinDurationSec: 0, serverAiSource: 'managed' }, disableAi: false });
    expect(bufferedBytes().header.asr_config).toMatchObject({ provider: 'qwen_omni', extra: { model: 'qwen3.5-omni-plus-realtime', instructions: 'Tidy.' } });
    expect(fake.callsOf('cloud_polish')).toEqual([]);
    expect(events[1]).toEqual(['final', expect.objectContaining({ asrEngine: 'qwen_omni', asrModel: 'qwen3.5-omni-plus-realtime', llmText: 'buffered text' })]);
  });

  it('a recording of 0.25 s makes no request and only finishes', async () => {
    setup({ 'cloudAsr.provider': 'groq_whisper' });
    await run(0.2);
    expect(fake.callsOf('cloud_transcribe_raw')).toEqual([]);
    expect(events).toEqual([['done']]);
  });

  it('a command this build lacks becomes the run error', async () => {
    setup({ 'cloudAsr.provider': 'groq_whisper' });
    fake.fail('cloud_transcribe_raw', 'vokra_error:not_implemented:cloud_transcribe_raw');
    await run(1);
    expect(events).toEqual([['error', 'vokra_error:not_implemented:cloud_transcribe_raw'], ['done']]);
  });

  it('running text reaches the recorder only for the live run', async () => {
    setup({ 'cloudAsr.provider': 'doubao_v2', streamingDisplayEnabled: true });
    await provider.connect({ onPartialASR: (t) => events.push(['partial', t]) });
    provider.start(options());
    await advance(0);
    fake.fire('asr-partial', { text: 'go for' });
    provider.cancel();
    fake.fire('asr-partial', { text: 'go forward' });
    expect(events).toEqual([['partial', 'go for']]);
  });
});

describe('hasUsableLivePath', () => {
  it.each([
    ['doubao_v2', '', true],
    ['qwen_realtime', ' ', false],
    ['qwen_realtime', 'ws-1', true],
    ['groq_whisper', 'ws-1', false],
    ['constructor', '', false],
  ])('%s with workspace %j: %s', (id, workspace, usable) => {
    expect(hasUsableLivePath(id, workspace)).toBe(usable);
  });
});
