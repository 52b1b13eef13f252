import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import {
  addAudioChunk,
  addMsg,
  addRuntimeEvent,
  clearRuntimeEvents,
  clearSessions,
  endSession,
  getRuntimeEvents,
  getSessionAudioBlob,
  getSessions,
  MAX_IMPORTANT_EVENTS,
  startSession,
} from './debugLog';

let bridge: FakeBridge;
const appended = () => bridge.callsOf('append_debug_log').map((a) => (a as { payload: Record<string, unknown> }).payload);

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer('append_debug_log', null);
  clearRuntimeEvents();
  clearSessions();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  uninstallFakeBridge();
  vi.restoreAllMocks();
});

describe('runtime events', () => {
  it.each([
    ['error', 'ptt', 'anything', true, true],
    ['warn', 'history', 'anything', true, true],
    ['info', 'update', 'update check finished', true, true],
    ['debug', 'backend', 'health ok', true, false],
    ['info', 'ai', 'ai.request', true, true],
    ['info', 'ai', 'ai.other', false, false],
    ['info', 'recorder', 'recording STARTED at 12:00', true, true],
    ['info', 'recorder', 'level meter', false, false],
    ['info', 'websocket', 'Reconnected after 2 tries', true, true],
    ['debug', 'audio', 'First PCM frame received', true, false],
    ['info', 'overlay', 'Connected', false, false],
  ] as const)('%s from %s "%s": kept %s, forwarded %s', (level, source, message, kept, forwarded) => {
    addRuntimeEvent(level, source, message, { n: 1 });
    expect(getRuntimeEvents().length).toBe(kept ? 1 : 0);
    expect(appended()).toEqual(forwarded ? [expect.objectContaining({ kind: 'runtime', level, source, message, detail: { n: 1 } })] : []);
  });

  it('keeps the newest 120 of a flood, newest first, and a failing append never logs again', async () => {
    bridge.fail('append_debug_log', 'log file gone');
    for (let i = 0; i < 500; i++) addRuntimeEvent('warn', 'ptt', `event ${i}`);
    await new Promise((resolve) => setTimeout(resolve, 0));
    const kept = getRuntimeEvents();
    expect(kept.length).toBe(MAX_IMPORTANT_EVENTS);
    expect(kept[0].message).toBe('event 499');
    expect(kept.at(-1)!.message).toBe('event 380');
    expect(bridge.callsOf('append_debug_log').length).toBe(500);
  });
});

describe('debug sessions', () => {
  it('redacts the start message before keeping or forwarding it', () => {
    startSession({ systemPrompt: 'p' });
    const prompt = 'x'.repeat(51);
    addMsg('sent', 'start', {
      system_prompt: prompt,
      client_meta: { local_ip: '10.0.0.2', user_name: 'ann', hostname: 'box', os: 'linux' },
      text_context: { source: 'uia', text_before: 'abc', selected_text: '', text_after: 'de' },
    });
    const [session] = getSessions();
    expect(session.messages[0].data).toEqual({
      system_prompt: 'x'.repeat(50) + '...[truncated]',
      client_meta: { os: 'linux' },
      text_context: { source: 'uia', before_len: 3, selected_len: 0, after_len: 2 },
    });
    addMsg('sent', 'start', { system_prompt: 'y'.repeat(50) });
    expect(getSessions()[0].messages[1].data).toEqual({ system_prompt: 'y'.repeat(50) });
    expect(appended().map((p) => p.kind)).toEqual(['session_start']);
  });

  it('keeps the last 40 messages and forwards only stop, final, done and error', () => {
    startSession();
    for (let i = 0; i < 45; i++) addMsg('received', 'final', { i });
    addMsg('received', 'partial', {});
    addMsg('received', 'ready', {});
    const [session] = getSessions();
    expect(session.messages.length).toBe(40);
    expect(session.messages.at(-1)!.type).toBe('ready');
    expect(appended().filter((p) => p.kind === 'ws_message').length).toBe(45);
    endSession();
    expect(appended().at(-1)).toMatchObject({ kind: 'session_end', sessionId: session.id, messageCount: 40, audioChunks: 0 });
  });

  it('caps audio per session and overall, and keeps copies', () => {
    startSession();
    const chunk = new Uint8Array(100_000).fill(7);
    addAudioChunk(chunk);
    addAudioChunk(chunk);
    addAudioChunk(chunk); // would pass 262,144 for this session
    addAudioChunk(new Uint8Array(1000));
    chunk.fill(0);
    const [session] = getSessions();
    expect(session.audioChunks.map((c) => c.length)).toEqual([100_000, 100_000, 1000]);
    expect(session.audioChunks[0][0]).toBe(7);
    endSession();
    addAudioChunk(new Uint8Array(10));
    expect(session.audioChunks.length).toBe(3);

    for (let i = 0; i < 10; i++) {
      startSession();
      addAudioChunk(new Uint8Array(260_000));
      endSession();
    }
    const withAudio = getSessions().filter((s) => s.audioChunks.length > 0);
    const total = withAudio.reduce((sum, s) => sum + s.audioChunks[0].length, 0);
    expect(total).toBeLessThan(2_097_152 + 260_000);
    expect(withAudio.length).toBeLessThan(11);
  });

  it('keeps at most 80 sessions and writes a WAV header before the audio', async () => {
    for (let i = 0; i < 85; i++) {
      startSession();
      endSession();
    }
    expect(getSessions().length).toBe(80);
    const session = startSession();
    addAudioChunk(new Uint8Array([1, 2, 3, 4]));
    const blob = getSessionAudioBlob(session)!;
    const bytes = new Uint8Array(await blob.arrayBuffer());
    expect(bytes.length).toBe(48);
    expect(new TextDecoder().decode(bytes.slice(0, 4))).toBe('RIFF');
    expect(new DataView(bytes.buffer).getUint32(24, true)).toBe(16000);
    expect([...bytes.slice(44)]).toEqual([1, 2, 3, 4]);
    expect(getSessionAudioBlob(getSessions()[1])).toBeNull();
  });

  it('writes runtime events into the active session', () => {
    startSession();
    addRuntimeEvent('error', 'recorder', 'boom');
    addRuntimeEvent('debug', 'audio', 'quiet');
    expect(getSessions()[0].messages.map((m) => m.type)).toEqual(['error', 'runtime']);
  });
});
