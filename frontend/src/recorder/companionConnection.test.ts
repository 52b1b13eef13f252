import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CompanionConnection, reconnectDelayMs } from './companionConnection';
import { FakeSocket } from './fakeSocket';
import { clearRuntimeEvents, getRuntimeEvents } from '../debug/debugLog';

describe('reconnectDelayMs', () => {
  it.each([
    // attempt, code, lowest, highest
    [0, 1006, 2400, 3600],
    [1, 1006, 4800, 7200],
    [3, 1000, 19200, 28800],
    [4, 1006, 24000, 36000],
    [9, 1006, 24000, 36000],
    [0, 1013, 12000, 18000],
    [0, 4029, 12000, 18000],
    [3, 1013, 19200, 28800],
  ])('attempt %i after close %i lies within %i..%i ms at the jitter extremes', (attempt, code, low, high) => {
    expect(reconnectDelayMs(attempt, code, () => 0)).toBe(low);
    expect(reconnectDelayMs(attempt, code, () => 1)).toBe(high);
    expect(reconnectDelayMs(attempt, code, () => 0.5)).toBe((low + high) / 2);
  });
});

describe('CompanionConnection', () => {
  let connection: CompanionConnection;
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.created = [];
    clearRuntimeEvents();
    connection = new CompanionConnection({
      createSocket: (url) => new FakeSocket(url),
      url: () => 'ws://127.0.0.1:1/ws/transcribe',
      random: () => 0.5,
    });
  });
  afterEach(() => {
    connection.disconnect('test');
    vi.useRealTimers();
  });

  it('gives up a socket that does not open within 10 s and reconnects after the back-off', async () => {
    const statuses: string[] = [];
    connection.onStatus((s) => statuses.push(s));
    const connecting = connection.connect({});
    const failure = expect(connecting).rejects.toThrow('WebSocket connection timeout');
    await vi.advanceTimersByTimeAsync(10_000);
    await failure;
    expect(FakeSocket.latest().closedWith).not.toBeNull();
    expect(statuses).toEqual(['connecting', 'error', 'disconnected']);
    await vi.advanceTimersByTimeAsync(2999);
    expect(FakeSocket.created).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.created).toHaveLength(2);
    FakeSocket.latest().open();
    expect(connection.status).toBe('connected');
    expect(getRuntimeEvents().some((e) => e.message === 'Reconnected on attempt 1')).toBe(true);
  });

  it('tells of a socket refused before it opened, once each, and never of one that opened or was given up', async () => {
    let refusals = 0;
    connection.onRefused(() => refusals++);
    // Refused at the upgrade: its error, then its close.
    const first = connection.connect({}).catch(() => undefined);
    FakeSocket.latest().onerror?.({});
    FakeSocket.latest().drop(1006);
    await first;
    expect(refusals).toBe(1);
    // Never answered: the time-out, then the close it asks for.
    const second = connection.connect({}).catch(() => undefined);
    await vi.advanceTimersByTimeAsync(10_000);
    await second;
    expect(refusals).toBe(2);
    // Opened, then dropped: a lost connection, not a refusal.
    const third = connection.connect({});
    FakeSocket.latest().open();
    await third;
    FakeSocket.latest().drop(1006);
    // Given up by a new connect before it opened.
    void connection.connect({}).catch(() => undefined);
    void connection.connect({}).catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(refusals).toBe(2);
  });

  it('pings as it opens and every 30 s; an unanswered ping closes with 4000 and the new socket pings as it opens', async () => {
    const connected = connection.connect({});
    const socket = FakeSocket.latest();
    socket.open();
    await connected;
    // At once: a server short of sockets closes those that never spoke first.
    expect(socket.commands()).toEqual([{ cmd: 'ping' }]);
    socket.receive({ type: 'pong' });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(socket.commands()).toEqual([{ cmd: 'ping' }, { cmd: 'ping' }]);
    socket.receive({ type: 'pong' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(socket.closedWith).toBeNull();
    await vi.advanceTimersByTimeAsync(20_000 + 10_000);
    expect(socket.closedWith).toEqual({ code: 4000, reason: 'heartbeat timeout' });
    await vi.advanceTimersByTimeAsync(3000);
    expect(FakeSocket.created).toHaveLength(2);
    FakeSocket.latest().open();
    expect(FakeSocket.latest().commands()).toEqual([{ cmd: 'ping' }]);
  });

  it('a frozen server reads as disconnected once its pong is overdue, though its close is never answered', async () => {
    const seen: string[] = [];
    connection.onStatus((s) => seen.push(s));
    const connected = connection.connect({});
    const socket = FakeSocket.latest();
    socket.open();
    await connected;
    socket.frozen = true;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(socket.closedWith).toEqual({ code: 4000, reason: 'heartbeat timeout' });
    expect(connection.status).toBe('disconnected');
    expect(connection.isOpen()).toBe(false);
    // It reconnects with back-off; the old socket's late close changes nothing.
    await vi.advanceTimersByTimeAsync(3000);
    expect(FakeSocket.created).toHaveLength(2);
    socket.drop(4000, 'heartbeat timeout');
    expect(connection.status).toBe('connecting');
    expect(seen).toEqual(['connecting', 'connected', 'disconnected', 'connecting']);
  });

  it('waits at least 15 s after the server says it is busy (1013)', async () => {
    const connected = connection.connect({});
    FakeSocket.latest().open();
    await connected;
    FakeSocket.latest().drop(1013, 'busy');
    await vi.advanceTimersByTimeAsync(14_999);
    expect(FakeSocket.created).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.created).toHaveLength(2);
  });

  it('does not reconnect after a requested disconnect, and ignores the old socket', async () => {
    const onDone = vi.fn();
    const connected = connection.connect({ onDone });
    const socket = FakeSocket.latest();
    socket.open();
    await connected;
    connection.disconnect('test');
    socket.receive({ type: 'done' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.created).toHaveLength(1);
    expect(onDone).not.toHaveBeenCalled();
    expect(connection.status).toBe('disconnected');
  });

  it('reads the messages it relies on and survives frames that are not JSON objects', async () => {
    const got: unknown[] = [];
    const connected = connection.connect({
      onReady: (r) => got.push(['ready', r]),
      onASR: (a) => got.push(['asr', a]),
      onFinal: (f) => got.push(['final', f]),
      onDone: () => got.push(['done']),
      onError: (m) => got.push(['error', m]),
    });
    const socket = FakeSocket.latest();
    socket.open();
    await connected;
    socket.receive('not json {');
    socket.receive('[1,2]');
    socket.receive({ type: 'ready', connection_id: 'c1', capabilities: { text_context: true } });
    socket.receive({ type: 'asr', text: '' });
    socket.receive({
      type: 'final', asr_text: 'go forward', llm_text: 'Go forward.', asr_ms: 12, llm_ms: 3,
      asr_debug: { duration_sec: 2.5 }, llm_debug: { error: '', provider: 'p' }, context_applied: 'yes',
    });
    socket.receive({ type: 'error' });
    socket.receive({ type: 'done' });
    expect(got).toEqual([
      ['ready', { connectionId: 'c1', asr: undefined, llm: undefined, textContext: true }],
      ['asr', { text: '', asrMs: 0, durationSec: 0 }],
      ['final', {
        asrText: 'go forward', llmText: 'Go forward.', asrMs: 12, llmMs: 3, durationSec: 2.5,
        asrEngine: undefined, asrModel: undefined, contextApplied: undefined, serverAi: { error: undefined, provider: 'p' },
      }],
      ['error', 'unknown backend error'],
      ['done'],
    ]);
    expect(getRuntimeEvents().filter((e) => e.message === 'Message parsing failed')).toHaveLength(2);
  });

  it('puts the text context into the prompt only for a server that does not read it', async () => {
    const connected = connection.connect({});
    const socket = FakeSocket.latest();
    socket.open();
    await connected;
    const options = {
      runId: 1, systemPrompt: 'Tidy up.', textContext: { source: 'uia', textBefore: 'a <b> & c', selectedText: '', textAfter: '' },
    } as never;
    const starts = () => socket.commands().filter((c) => c.cmd === 'start');
    socket.receive({ type: 'ready', capabilities: {} });
    connection.sendStart(options);
    const legacy = starts()[0];
    expect(legacy.text_context).toMatchObject({ text_before: 'a <b> & c' });
    expect(legacy.system_prompt).toMatch(/^Tidy up\.\n\n【旧版服务兼容数据开始】\n\{"source":"uia","text_before":"a \\u003cb\\u003e \\u0026 c"/);
    socket.receive({ type: 'ready', capabilities: { text_context: true } });
    connection.sendStart(options);
    expect(starts()[1].system_prompt).toBe('Tidy up.');
  });

  it('refuses a start on a closed socket and drops audio sent outside a session', async () => {
    expect(connection.sendStart({ runId: 1 } as never)).toBe(false);
    const connected = connection.connect({});
    const socket = FakeSocket.latest();
    socket.open();
    await connected;
    connection.sendAudio(new Uint8Array(10));
    expect(socket.frames()).toHaveLength(0);
    expect(connection.sendStop({})).toBe(false);
  });
});
