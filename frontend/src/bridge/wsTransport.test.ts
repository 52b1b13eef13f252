import { afterEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_REPLACED, BRIDGE_UNREACHABLE, bridgeUrl, injectedCredentials, readCredentials, REPLACED_REASON, WsTransport, type SocketLike } from './wsTransport';

class MockSocket implements SocketLike {
  static all: MockSocket[] = [];
  binaryType = 'blob';
  readyState = 0;
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  sent: Array<string | Uint8Array> = [];
  constructor(readonly url: string) {
    MockSocket.all.push(this);
  }
  send(data: string | ArrayBufferLike | Uint8Array) {
    this.sent.push(typeof data === 'string' ? data : new Uint8Array(data as ArrayBuffer).slice());
  }
  close() {
    this.drop(1000);
  }
  // Test side: what the shell would do.
  accept() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop(code = 1006, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  reply(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  replyBinary(bytes: Uint8Array) {
    this.onmessage?.({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) });
  }
  json(): Array<Record<string, unknown>> {
    return this.sent.filter((f): f is string => typeof f === 'string').map((f) => JSON.parse(f));
  }
}

function makeTransport() {
  MockSocket.all = [];
  const transport = new WsTransport('ws://127.0.0.1:1/bridge?label=main&token=t', 'main', {
    createSocket: (url) => new MockSocket(url),
    reconnectDelay: () => 10,
  });
  return { transport, socket: () => MockSocket.all[MockSocket.all.length - 1] };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('credentials', () => {
  it.each([
    [{ __vokraBridge: { label: 'main', token: 'abc' } }, { label: 'main', token: 'abc' }],
    [{ __vokraBridge: { label: 'main', token: '' } }, null],
    [{ __vokraBridge: { label: 7, token: 'abc' } }, null],
    [{}, null],
    [null, null],
  ])('takes credentials a desktop host handed the document: %j', (scope, expected) => {
    expect(injectedCredentials(scope)).toEqual(expected);
  });

  it('takes label and token from the fragment, keeps them, and clears the fragment', () => {
    const storage = window.sessionStorage;
    storage.clear();
    const replaceState = vi.fn();
    const got = readCredentials({ hash: '#label=overlay&token=ab%2Bc', pathname: '/overlay.html', search: '' }, storage, { replaceState });
    expect(got).toEqual({ label: 'overlay', token: 'ab+c' });
    expect(replaceState).toHaveBeenCalledWith(null, '', '/overlay.html');
    // A reload has no fragment any more but still knows who it is.
    expect(readCredentials({ hash: '', pathname: '/overlay.html', search: '' }, storage, null)).toEqual(got);
    // A hash route is not mistaken for credentials.
    expect(readCredentials({ hash: '#/about', pathname: '/', search: '' }, storage, null)).toEqual(got);
    storage.clear();
    expect(readCredentials({ hash: '#/about', pathname: '/', search: '' }, storage, null)).toBeNull();
  });

  it('builds the bridge address with escaped query values', () => {
    expect(bridgeUrl('127.0.0.1:4242', { label: 'main', token: 'a&b=c' })).toBe('ws://127.0.0.1:4242/bridge?label=main&token=a%26b%3Dc');
  });
});

describe('WsTransport', () => {
  it('queues calls until the socket opens, then resolves and rejects by id', async () => {
    const { transport, socket } = makeTransport();
    const ok = transport.invoke('store_get', { key: 'workMode' });
    const bad = transport.invoke('history_list');
    expect(socket().sent).toEqual([]);
    socket().accept();
    const [first, second] = socket().json();
    expect(first).toEqual({ t: 'invoke', id: first.id, cmd: 'store_get', args: { key: 'workMode' } });
    expect(second).toMatchObject({ t: 'invoke', cmd: 'history_list', args: {} });
    // Answers may come in any order.
    socket().reply({ t: 'result', id: second.id, ok: false, error: 'vokra_error:db:locked' });
    socket().reply({ t: 'result', id: first.id, ok: true, value: 'server' });
    await expect(ok).resolves.toBe('server');
    await expect(bad).rejects.toBe('vokra_error:db:locked');
  });

  it('sends raw bodies as id | name length | name | body and resolves raw answers with bytes', async () => {
    const { transport, socket } = makeTransport();
    socket().accept();
    const body = new Uint8Array([0, 1, 2, 255]);
    const answer = transport.invoke('save_pcm_as_wav_raw', body);
    const frame = socket().sent[0] as Uint8Array;
    const view = new DataView(frame.buffer);
    const id = view.getUint32(0, true);
    const nameLength = view.getUint32(4, true);
    expect(new TextDecoder().decode(frame.slice(8, 8 + nameLength))).toBe('save_pcm_as_wav_raw');
    expect([...frame.slice(8 + nameLength)]).toEqual([0, 1, 2, 255]);

    const reply = new Uint8Array(4 + 3);
    new DataView(reply.buffer).setUint32(0, id, true);
    reply.set([82, 73, 70], 4);
    socket().replyBinary(reply);
    await expect(answer).resolves.toEqual(new Uint8Array([82, 73, 70]));
  });

  it('survives a refused frame without an id and keeps answering', async () => {
    const { transport, socket } = makeTransport();
    socket().accept();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const call = transport.invoke('x');
    socket().reply({ t: 'result', id: null, ok: false, error: 'Malformed bridge message: bad' });
    socket().onmessage?.({ data: 'not json' });
    socket().reply({ t: 'result', id: socket().json()[0].id, ok: true, value: 1 });
    await expect(call).resolves.toBe(1);
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });

  it('registers an event once for many handlers and unregisters after the last', async () => {
    const { transport, socket } = makeTransport();
    socket().accept();
    const a = vi.fn();
    const b = vi.fn();
    const pa = transport.listen('ptt-down', a);
    const pb = transport.listen('ptt-down', b);
    const listens = socket().json().filter((m) => m.t === 'listen');
    expect(listens).toHaveLength(1);
    socket().reply({ t: 'result', id: listens[0].id, ok: true, value: null });
    const [ua, ub] = await Promise.all([pa, pb]);
    socket().reply({ t: 'event', event: 'ptt-down', payload: { key: 'ControlRight' } });
    expect(a).toHaveBeenCalledWith({ key: 'ControlRight' });
    expect(b).toHaveBeenCalledTimes(1);
    ua();
    expect(socket().json().some((m) => m.t === 'unlisten')).toBe(false);
    socket().reply({ t: 'event', event: 'ptt-down', payload: 2 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    ub();
    expect(socket().json().filter((m) => m.t === 'unlisten')).toMatchObject([{ event: 'ptt-down' }]);
  });

  it('a refused registration rejects the listen and a later listen asks again', async () => {
    const { transport, socket } = makeTransport();
    socket().accept();
    const first = transport.listen('model-download-progress', () => undefined);
    socket().reply({ t: 'result', id: socket().json()[0].id, ok: false, error: 'busy' });
    await expect(first).rejects.toBe('busy');
    const second = transport.listen('model-download-progress', () => undefined);
    const listens = socket().json().filter((m) => m.t === 'listen');
    expect(listens).toHaveLength(2);
    socket().reply({ t: 'result', id: listens[1].id, ok: true, value: null });
    await expect(second).resolves.toBeTypeOf('function');
  });

  it('writes emits with a null or named target', async () => {
    const { transport, socket } = makeTransport();
    await transport.emit('history-updated');
    await transport.emitTo('main', 'update-notification-action', { action: 'later' });
    socket().accept();
    expect(socket().json()).toEqual([
      { t: 'emit', event: 'history-updated', payload: null, target: null },
      { t: 'emit', event: 'update-notification-action', payload: { action: 'later' }, target: 'main' },
    ]);
  });

  it('after a drop: fails calls already sent, keeps unsent ones, reconnects and re-listens', async () => {
    vi.useFakeTimers();
    const { transport, socket } = makeTransport();
    socket().accept();
    const listening = transport.listen('asr-partial', () => undefined);
    socket().reply({ t: 'result', id: socket().json()[0].id, ok: true, value: null });
    await listening;
    const inFlight = transport.invoke('slow');
    const first = socket();
    first.drop(1009, 'frame too large');
    await expect(inFlight).rejects.toBe('bridge connection lost (1009: frame too large)');

    const queued = transport.invoke('store_get', { key: 'k' });
    vi.advanceTimersByTime(10);
    const second = socket();
    expect(second).not.toBe(first);
    second.accept();
    const frames = second.json();
    expect(frames.map((m) => m.t)).toEqual(['listen', 'invoke']);
    expect(frames[0].event).toBe('asr-partial');
    second.reply({ t: 'result', id: frames[0].id, ok: true, value: null });
    second.reply({ t: 'result', id: frames[1].id, ok: true, value: 'v' });
    await expect(queued).resolves.toBe('v');
    transport.dispose();
  });

  it('replaced by a newer page of its window: stops connecting, fails its calls and says so', async () => {
    vi.useFakeTimers();
    const { transport, socket } = makeTransport();
    socket().accept();
    const states: string[] = [];
    transport.onConnectionChange(() => states.push(transport.connectionState()));
    const inFlight = transport.invoke('slow');
    socket().drop(1000, REPLACED_REASON);
    await expect(inFlight).rejects.toBe(BRIDGE_REPLACED);
    expect(states).toEqual(['replaced']);
    vi.advanceTimersByTime(60_000);
    expect(MockSocket.all).toHaveLength(1);
    await expect(transport.invoke('store_get')).rejects.toBe(BRIDGE_REPLACED);
    await expect(transport.listen('ptt-down', () => undefined)).rejects.toBe(BRIDGE_REPLACED);
  });

  it('counts the connection time-out in the page\'s running time, not in time the page stood still', async () => {
    MockSocket.all = [];
    const transport = new WsTransport('ws://127.0.0.1:1/bridge?label=main&token=t', 'main', {
      createSocket: (url) => new MockSocket(url),
      connectTimeoutMs: 1000,
    });
    const states: string[] = [];
    transport.onConnectionChange(() => states.push(transport.connectionState()));
    const early = transport.invoke('store_get', { key: 'k' });
    // A busy machine holds the page's thread past the time-out, and the
    // socket's open event waits behind the timers that fell due meanwhile.
    const until = Date.now() + 1500;
    while (Date.now() < until) {
      // The page stands still.
    }
    const socket = MockSocket.all[0];
    await new Promise<void>((resolve) => setTimeout(() => resolve(socket.accept()), 0));
    expect(states).toEqual(['open']);
    socket.reply({ t: 'result', id: socket.json()[0].id, ok: true, value: 'v' });
    await expect(early).resolves.toBe('v');
    expect(MockSocket.all).toHaveLength(1);
    transport.dispose();
  });

  it('still gives up on a program that does not answer while the page runs', async () => {
    vi.useFakeTimers();
    const { transport } = makeTransport();
    const early = transport.invoke('store_get', { key: 'k' });
    vi.advanceTimersByTime(5100);
    await expect(early).rejects.toBe(BRIDGE_UNREACHABLE);
    expect(transport.connectionState()).toBe('unreachable');
    expect(MockSocket.all.length).toBeGreaterThan(1);
    transport.dispose();
  });
});

