// The bridge over the shell's loopback WebSocket.
//
// Calls made while the socket is not open wait for it, but only for the
// connection time-out (in the page's own running time, see pageDeadline):
// after that the program counts as unreachable, waiting
// and new calls fail with a clear error, and the transport keeps retrying
// until it gets through. A call already on the wire when the socket drops is
// rejected, as its answer can no longer arrive. Event subscriptions survive
// every reconnect (see ListenerRegistry).

import { pageDeadline } from './pageDeadline';
import {
  ListenerRegistry,
  type BridgeTransport,
  type CommandArgs,
  type ConnectionState,
  type EventHandler,
  type Unlisten,
} from './transport';

export interface BridgeCredentials {
  label: string;
  token: string;
}

const CREDENTIALS_KEY = 'vokra.bridge';

/**
 * The label and token a desktop host handed this document before its scripts
 * ran. They are never written anywhere: the browser keeps its storage on
 * disk, and the token must not outlive the program's run there.
 */
export function injectedCredentials(scope: unknown): BridgeCredentials | null {
  const given = (scope as { __vokraBridge?: Partial<BridgeCredentials> } | null)?.__vokraBridge;
  if (!given || typeof given.label !== 'string' || !given.label || typeof given.token !== 'string' || !given.token) return null;
  return { label: given.label, token: given.token };
}

/**
 * Reads the window's label and token from the page address fragment
 * (`#label=..&token=..`) and keeps them for the tab's lifetime, so a reload
 * still connects after the fragment has been cleared for the router.
 */
export function readCredentials(
  loc: Pick<Location, 'hash' | 'pathname' | 'search'>,
  storage: Storage | null,
  history: Pick<History, 'replaceState'> | null,
): BridgeCredentials | null {
  const hash = loc.hash.startsWith('#') ? loc.hash.slice(1) : loc.hash;
  if (hash.includes('token=')) {
    const params = new URLSearchParams(hash);
    const label = params.get('label') ?? '';
    const token = params.get('token') ?? '';
    if (label && token) {
      try {
        storage?.setItem(CREDENTIALS_KEY, JSON.stringify({ label, token }));
      } catch {
        // Storage may be unavailable; the fragment still works for this load.
      }
      // The token must not linger in the address bar or collide with hash routes.
      history?.replaceState(null, '', loc.pathname + loc.search);
      return { label, token };
    }
  }
  try {
    const saved = storage?.getItem(CREDENTIALS_KEY);
    if (saved) {
      const parsed = JSON.parse(saved) as Partial<BridgeCredentials>;
      if (typeof parsed.label === 'string' && parsed.label && typeof parsed.token === 'string' && parsed.token) {
        return { label: parsed.label, token: parsed.token };
      }
    }
  } catch {
    // A damaged entry counts as none.
  }
  return null;
}

export function bridgeUrl(host: string, credentials: BridgeCredentials): string {
  const query = new URLSearchParams({ label: credentials.label, token: credentials.token });
  return `ws://${host}/bridge?${query.toString()}`;
}

/** The subset of the browser WebSocket the transport uses (tests pass a mock). */
export interface SocketLike {
  binaryType: string;
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code?: number; reason?: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string | ArrayBufferLike | Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

export interface WsTransportOptions {
  createSocket?: SocketFactory;
  /** Delay before reconnect attempt n (1-based). */
  reconnectDelay?: (attempt: number) => number;
  /**
   * How long one attempt may take to open, and how long the page waits for a
   * connection before it counts the program as unreachable.
   */
  connectTimeoutMs?: number;
}

export const BRIDGE_UNREACHABLE = 'bridge: the Vokra program cannot be reached (still retrying)';
export const BRIDGE_CLOSED = 'bridge closed';
export const BRIDGE_REPLACED = 'bridge: this window was replaced by a newer one and no longer reaches the Vokra program';
/** The close reason the program gives a page whose window another page took over. */
export const REPLACED_REASON = 'Replaced by a newer connection of this window';

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  sent: boolean;
}

type Frame = { id: number | null; data: string | Uint8Array };

const encoder = new TextEncoder();

export const DEFAULT_CONNECT_TIMEOUT_MS = 5000;

function defaultReconnectDelay(attempt: number): number {
  return Math.min(5000, 100 * 2 ** Math.min(attempt - 1, 6));
}

export class WsTransport implements BridgeTransport {
  readonly label: string;
  private readonly url: string;
  private readonly createSocket: SocketFactory;
  private readonly reconnectDelay: (attempt: number) => number;
  private readonly connectTimeoutMs: number;
  private state: ConnectionState = 'connecting';
  private readonly stateListeners = new Set<() => void>();
  private socket: SocketLike | null = null;
  private attempts = 0;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private attemptTimer: (() => void) | null = null;
  private outageTimer: (() => void) | null = null;
  private nextId = 1;
  private readonly queue: Frame[] = [];
  private readonly pending = new Map<number, PendingCall>();
  private readonly listeners = new ListenerRegistry();

  constructor(url: string, label: string, options: WsTransportOptions = {}) {
    this.url = url;
    this.label = label;
    this.createSocket = options.createSocket ?? ((u) => new WebSocket(u) as unknown as SocketLike);
    this.reconnectDelay = options.reconnectDelay ?? defaultReconnectDelay;
    this.connectTimeoutMs = options.connectTimeoutMs ?? DEFAULT_CONNECT_TIMEOUT_MS;
    this.startOutage();
    this.connect();
  }

  invoke(cmd: string, args?: CommandArgs): Promise<unknown> {
    if (args instanceof Uint8Array) {
      const id = this.nextId++;
      const name = encoder.encode(cmd);
      const frame = new Uint8Array(8 + name.length + args.length);
      const view = new DataView(frame.buffer);
      view.setUint32(0, id, true);
      view.setUint32(4, name.length, true);
      frame.set(name, 8);
      frame.set(args, 8 + name.length);
      return this.track(id, frame);
    }
    return this.call({ t: 'invoke', cmd, args: args ?? {} });
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    if (this.state === 'closed') return Promise.reject(BRIDGE_CLOSED);
    if (this.state === 'replaced') return Promise.reject(BRIDGE_REPLACED);
    return this.listeners.add(event, handler);
  }

  emit(event: string, payload?: unknown): Promise<void> {
    this.enqueue({ id: null, data: JSON.stringify({ t: 'emit', event, payload: payload ?? null, target: null }) });
    return Promise.resolve();
  }

  emitTo(label: string, event: string, payload?: unknown): Promise<void> {
    this.enqueue({ id: null, data: JSON.stringify({ t: 'emit', event, payload: payload ?? null, target: label }) });
    return Promise.resolve();
  }

  connectionState(): ConnectionState {
    return this.state;
  }

  onConnectionChange(listener: () => void): Unlisten {
    const entry = () => listener();
    this.stateListeners.add(entry);
    return () => {
      this.stateListeners.delete(entry);
    };
  }

  /** Stops reconnecting and fails every outstanding call and subscription. */
  dispose(): void {
    if (this.state === 'closed') return;
    this.setState('closed');
    this.clearTimers();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      this.detachSocket(socket);
      socket.close(1000, 'page closed');
    }
    this.listeners.close(BRIDGE_CLOSED);
    this.failPending(() => true, BRIDGE_CLOSED);
    this.queue.length = 0;
  }

  private call(message: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return this.track(id, JSON.stringify({ ...message, id }));
  }

  private track(id: number, data: string | Uint8Array): Promise<unknown> {
    if (this.state === 'closed') return Promise.reject(BRIDGE_CLOSED);
    if (this.state === 'replaced') return Promise.reject(BRIDGE_REPLACED);
    if (this.state === 'unreachable') return Promise.reject(BRIDGE_UNREACHABLE);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, sent: false });
      this.enqueue({ id, data });
    });
  }

  private enqueue(frame: Frame): void {
    if (this.state === 'open') this.transmit(frame);
    else if (this.state === 'connecting') this.queue.push(frame);
    // Unreachable or closed: an event has nowhere to go.
  }

  private transmit(frame: Frame): void {
    if (frame.id !== null) {
      const call = this.pending.get(frame.id);
      if (call) call.sent = true;
    }
    this.socket!.send(frame.data);
  }

  private setState(next: ConnectionState): void {
    if (this.state === next) return;
    this.state = next;
    for (const listener of [...this.stateListeners]) {
      try {
        listener();
      } catch (error) {
        console.error('[bridge] connection listener failed:', error);
      }
    }
  }

  // Counts the time without a connection; past the time-out the page stops
  // waiting for one.
  private startOutage(): void {
    this.outageTimer = pageDeadline(this.connectTimeoutMs, () => {
      this.outageTimer = null;
      this.setState('unreachable');
      this.queue.length = 0;
      this.failPending(() => true, BRIDGE_UNREACHABLE);
    });
  }

  private connect(): void {
    if (this.state === 'closed') return;
    let socket: SocketLike;
    try {
      socket = this.createSocket(this.url);
    } catch (error) {
      console.error('[bridge] cannot open the bridge socket:', error);
      this.retry();
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    // A socket that neither opens nor fails (a hung program) is given up.
    this.attemptTimer = pageDeadline(this.connectTimeoutMs, () => {
      this.attemptTimer = null;
      if (this.socket !== socket) return;
      this.socket = null;
      this.detachSocket(socket);
      socket.close();
      this.retry();
    });
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.clearTimer('attemptTimer');
      this.clearTimer('outageTimer');
      this.attempts = 0;
      this.setState('open');
      this.listeners.attach({
        listen: (event) => this.call({ t: 'listen', event }).then(() => undefined),
        unlisten: (event) => {
          this.call({ t: 'unlisten', event }).catch(() => {
            // The registration dies with the connection anyway.
          });
        },
      });
      const waiting = this.queue.splice(0);
      for (const frame of waiting) this.transmit(frame);
    };
    socket.onmessage = (ev) => {
      if (this.socket === socket) this.receive(ev.data);
    };
    socket.onerror = () => {
      // onclose follows and does the work.
    };
    socket.onclose = (ev) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.clearTimer('attemptTimer');
      if (ev.reason === REPLACED_REASON) {
        // Two pages with one window's token would take the connection from
        // each other for ever; the newer one keeps it.
        this.stopReplaced();
        return;
      }
      if (this.state === 'open') {
        this.listeners.detach();
        const why = ev.code ? `bridge connection lost (${ev.code}${ev.reason ? `: ${ev.reason}` : ''})` : 'bridge connection lost';
        this.failPending((call) => call.sent, why);
        this.setState('connecting');
        this.startOutage();
      }
      this.retry();
    };
  }

  private stopReplaced(): void {
    this.clearTimers();
    this.listeners.close(BRIDGE_REPLACED);
    this.failPending(() => true, BRIDGE_REPLACED);
    this.queue.length = 0;
    this.setState('replaced');
    console.warn('[bridge] another page took over this window; this one stops connecting');
  }

  private retry(): void {
    if (this.state === 'closed') return;
    this.attempts += 1;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, this.reconnectDelay(this.attempts));
  }

  private detachSocket(socket: SocketLike): void {
    socket.onopen = null;
    socket.onmessage = null;
    socket.onclose = null;
    // Some sockets report an error when closed before they open; nobody needs it.
    socket.onerror = () => undefined;
  }

  private clearTimer(name: 'attemptTimer' | 'outageTimer' | 'reconnectTimer'): void {
    if (name === 'reconnectTimer') {
      if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    } else {
      this[name]?.();
    }
    this[name] = null;
  }

  private clearTimers(): void {
    this.clearTimer('attemptTimer');
    this.clearTimer('outageTimer');
    this.clearTimer('reconnectTimer');
  }

  private failPending(which: (call: PendingCall) => boolean, reason: string): void {
    for (const [id, call] of this.pending) {
      if (!which(call)) continue;
      this.pending.delete(id);
      call.reject(reason);
    }
  }

  private receive(data: unknown): void {
    if (typeof data === 'string') {
      this.receiveText(data);
      return;
    }
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : null;
    if (!bytes || bytes.length < 4) {
      console.error('[bridge] unreadable binary frame from native');
      return;
    }
    const id = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, true);
    const call = this.pending.get(id);
    if (!call) return;
    this.pending.delete(id);
    // A copy, so the answer does not pin the frame's buffer.
    call.resolve(bytes.slice(4));
  }

  private receiveText(text: string): void {
    let message: { t?: unknown; id?: unknown; ok?: unknown; value?: unknown; error?: unknown; event?: unknown; payload?: unknown };
    try {
      message = JSON.parse(text);
    } catch {
      console.error('[bridge] unreadable frame from native:', text.slice(0, 200));
      return;
    }
    if (message.t === 'event' && typeof message.event === 'string') {
      this.listeners.dispatch(message.event, message.payload ?? null);
      return;
    }
    if (message.t !== 'result') return;
    if (typeof message.id !== 'number') {
      console.error('[bridge] native refused a frame:', message.error);
      return;
    }
    const call = this.pending.get(message.id);
    if (!call) return;
    this.pending.delete(message.id);
    if (message.ok === true) call.resolve(message.value ?? null);
    else call.reject(typeof message.error === 'string' ? message.error : String(message.error ?? 'unknown error'));
  }
}
