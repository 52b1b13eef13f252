// @vitest-environment node
// The real transport over real sockets (the ws client stands in for the web
// view's WebSocket) against a bridge server on 127.0.0.1 that can hang, drop
// connections and hold answers.

import { createServer, type Server } from 'node:http';
import type { Socket } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocket, WebSocketServer } from 'ws';
import { BRIDGE_UNREACHABLE, WsTransport, type SocketLike } from './wsTransport';

const CONNECT_TIMEOUT_MS = 200;

interface Peer {
  socket: WebSocket;
  // Listens minus unlistens per event, as the shell counts them.
  listening: Map<string, number>;
  frames: Array<Record<string, unknown>>;
}

// A stand-in for the shell's bridge: `hung` accepts connections and never
// answers the upgrade (a program that stopped), `up` speaks the protocol.
class FakeShell {
  mode: 'hung' | 'up' = 'up';
  upgrades = 0;
  readonly peers: Peer[] = [];
  readonly heldListens = new Set<string>();
  private readonly hungSockets: Socket[] = [];
  private readonly wss = new WebSocketServer({ noServer: true });
  private readonly server: Server = createServer((_req, res) => res.writeHead(404).end());

  async start(): Promise<number> {
    this.server.on('upgrade', (req, socket: Socket, head) => {
      this.upgrades += 1;
      if (this.mode === 'hung') {
        this.hungSockets.push(socket);
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.serve(ws));
    });
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    const address = this.server.address();
    if (!address || typeof address === 'string') throw new Error('no port');
    return address.port;
  }

  get peer(): Peer {
    const peer = this.peers[this.peers.length - 1];
    if (!peer) throw new Error('no page has connected');
    return peer;
  }

  /** Sends an event the way the shell does: only to a page listening to it. */
  fire(event: string, payload: unknown): void {
    const peer = this.peer;
    if ((peer.listening.get(event) ?? 0) > 0) peer.socket.send(JSON.stringify({ t: 'event', event, payload }));
  }

  async stop(): Promise<void> {
    for (const socket of this.hungSockets) socket.destroy();
    for (const peer of this.peers) peer.socket.terminate();
    this.wss.close();
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  private serve(socket: WebSocket): void {
    const peer: Peer = { socket, listening: new Map(), frames: [] };
    this.peers.push(peer);
    socket.on('message', (data, binary) => {
      if (binary) return;
      const frame = JSON.parse(data.toString()) as { t: string; id: number; event: string; cmd: string; args: unknown };
      peer.frames.push(frame);
      if (frame.t === 'listen' || frame.t === 'unlisten') {
        const count = (peer.listening.get(frame.event) ?? 0) + (frame.t === 'listen' ? 1 : -1);
        peer.listening.set(frame.event, count);
        if (frame.t === 'listen' && this.heldListens.has(frame.event)) return;
        socket.send(JSON.stringify({ t: 'result', id: frame.id, ok: true, value: null }));
      } else if (frame.t === 'invoke' && frame.cmd !== 'never_answered') {
        socket.send(JSON.stringify({ t: 'result', id: frame.id, ok: true, value: { echo: frame.args } }));
      }
    });
  }
}

async function waitFor(what: string, check: () => boolean, timeoutMs = 3000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

let shell: FakeShell;
let transport: WsTransport | null = null;

async function connect(mode: FakeShell['mode']): Promise<WsTransport> {
  shell = new FakeShell();
  shell.mode = mode;
  const port = await shell.start();
  transport = new WsTransport(`ws://127.0.0.1:${port}/bridge?label=main&token=t`, 'main', {
    createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    connectTimeoutMs: CONNECT_TIMEOUT_MS,
    reconnectDelay: () => 20,
  });
  return transport;
}

afterEach(async () => {
  transport?.dispose();
  transport = null;
  await shell?.stop();
});

describe('a bridge that never opens', () => {
  it('fails calls with a clear error, keeps retrying, and works once the program answers', async () => {
    const bridge = await connect('hung');
    const states: string[] = [];
    bridge.onConnectionChange(() => states.push(bridge.connectionState()));
    const early = bridge.invoke('store_get', { key: 'backendBaseUrl' });
    const heard: unknown[] = [];
    const subscribed = bridge.listen('ptt-down', (payload) => heard.push(payload));

    await expect(early).rejects.toBe(BRIDGE_UNREACHABLE);
    expect(bridge.connectionState()).toBe('unreachable');
    await expect(bridge.invoke('get_app_version')).rejects.toBe(BRIDGE_UNREACHABLE);
    // A hung attempt is given up and another one made.
    await waitFor('a second connection attempt', () => shell.upgrades >= 2);

    shell.mode = 'up';
    await waitFor('the bridge to open', () => bridge.connectionState() === 'open');
    expect(states).toEqual(['unreachable', 'open']);
    await expect(bridge.invoke('get_app_version', { n: 1 })).resolves.toEqual({ echo: { n: 1 } });
    // The subscription made while the program was out of reach is registered now.
    const unlisten = await subscribed;
    shell.fire('ptt-down', { keycode: 163 });
    await waitFor('ptt-down to arrive', () => heard.length === 1);
    expect(heard).toEqual([{ keycode: 163 }]);
    // Asked for once, so one unlisten ends it.
    unlisten();
    await waitFor('the unlisten', () => shell.peer.frames.some((f) => f.t === 'unlisten'));
    expect(Object.fromEntries(shell.peer.listening)).toEqual({ 'ptt-down': 0 });
  });
});

describe('a dropped connection', () => {
  it('registers every live subscription again, the one in flight included, and unsubscribing still works', async () => {
    const bridge = await connect('up');
    const down: unknown[] = [];
    const up: unknown[] = [];
    const unlistenDown = await bridge.listen('ptt-down', (payload) => down.push(payload));
    shell.heldListens.add('ptt-up');
    const upSubscribed = bridge.listen('ptt-up', (payload) => up.push(payload));
    await waitFor('the ptt-up registration to reach the shell', () => shell.peer.listening.get('ptt-up') === 1);
    const lost = bridge.invoke('never_answered');
    const first = shell.peer;

    first.socket.close(1012, 'restarting');
    await expect(lost).rejects.toBe('bridge connection lost (1012: restarting)');
    shell.heldListens.clear();
    await waitFor('a new connection', () => shell.peers.length === 2 && bridge.connectionState() === 'open');
    const unlistenUp = await upSubscribed;

    const second = shell.peer;
    expect(second).not.toBe(first);
    expect(Object.fromEntries(second.listening)).toEqual({ 'ptt-down': 1, 'ptt-up': 1 });
    shell.fire('ptt-down', 'd1');
    shell.fire('ptt-up', 'u1');
    await waitFor('both events', () => down.length === 1 && up.length === 1);

    unlistenDown();
    unlistenUp();
    await waitFor('both unlistens', () => second.frames.filter((f) => f.t === 'unlisten').length === 2);
    expect(Object.fromEntries(second.listening)).toEqual({ 'ptt-down': 0, 'ptt-up': 0 });
    await expect(bridge.invoke('get_app_version')).resolves.toEqual({ echo: {} });
  });

  it('a call made while reconnecting goes out on the new connection, or fails if none comes in time', async () => {
    const bridge = await connect('up');
    await waitFor('the bridge to open', () => bridge.connectionState() === 'open');
    shell.peer.socket.close();
    await waitFor('the drop to be noticed', () => bridge.connectionState() === 'connecting');
    await expect(bridge.invoke('store_get', { key: 'q' })).resolves.toEqual({ echo: { key: 'q' } });
    expect(shell.peers).toHaveLength(2);

    shell.mode = 'hung';
    shell.peer.socket.close();
    await waitFor('the second drop to be noticed', () => bridge.connectionState() === 'connecting');
    await expect(bridge.invoke('store_get', { key: 'k' })).rejects.toBe(BRIDGE_UNREACHABLE);
    expect(bridge.connectionState()).toBe('unreachable');
  });
});
