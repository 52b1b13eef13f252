// The bridge over the shell's loopback WebSocket.
//
// Frames are queued until the socket is open and after it drops, so calls made
// during start-up or a reconnect are not lost. A call already on the wire when
// the socket drops is rejected: its answer can no longer arrive.

import { ListenerRegistry, type BridgeTransport, type CommandArgs, type EventHandler, type Unlisten } from './transport';

export interface BridgeCredentials {
  label: string;
  token: string;
}

const CREDENTIALS_KEY = 'vokra.bridge';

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
}

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  sent: boolean;
}

type Frame = { id: number | null; data: string | Uint8Array };

const encoder = new TextEncoder();

function defaultReconnectDelay(attempt: number): number {
  return Math.min(5000, 100 * 2 ** Math.min(attempt - 1, 6));
}

export class WsTransport implements BridgeTransport {
  readonly label: string;
  private readonly url: string;
  private readonly createSocket: SocketFactory;
  private readonly reconnectDelay: (attempt: number) => number;
  private socket: SocketLike | null = null;
  private open = false;
  private closed = false;
  private attempts = 0;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private nextId = 1;
  private readonly queue: Frame[] = [];
  private readonly pending = new Map<number, PendingCall>();
  private readonly listeners: ListenerRegistry;

  constructor(url: string, label: string, options: WsTransportOptions = {}) {
    this.url = url;
    this.label = label;
    this.createSocket = options.createSocket ?? ((u) => new WebSocket(u) as unknown as SocketLike);
    this.reconnectDelay = options.reconnectDelay ?? defaultReconnectDelay;
    this.listeners = new ListenerRegistry(
      (event) => this.call({ t: 'listen', event }).then(() => undefined),
      (event) => {
        this.call({ t: 'unlisten', event }).catch(() => {
          // The registration dies with the connection anyway.
        });
      },
    );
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

  /** Stops reconnecting and fails every outstanding call. */
  dispose(): void {
    this.closed = true;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    const socket = this.socket;
    this.socket = null;
    socket?.close(1000, 'page closed');
    this.failPending(() => true, 'bridge closed');
    this.queue.length = 0;
  }

  private call(message: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return this.track(id, JSON.stringify({ ...message, id }));
  }

  private track(id: number, data: string | Uint8Array): Promise<unknown> {
    if (this.closed) return Promise.reject('bridge closed');
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, sent: false });
      this.enqueue({ id, data });
    });
  }

  private enqueue(frame: Frame): void {
    if (this.closed) return;
    if (this.open && this.socket) this.transmit(frame);
    else this.queue.push(frame);
  }

  private transmit(frame: Frame): void {
    if (frame.id !== null) {
      const call = this.pending.get(frame.id);
      if (call) call.sent = true;
    }
    this.socket!.send(frame.data);
  }

  private connect(): void {
    if (this.closed) return;
    const socket = this.createSocket(this.url);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      const reconnect = this.attempts > 0;
      this.open = true;
      this.attempts = 0;
      // The native side forgot this page's subscriptions with the old connection.
      if (reconnect) {
        for (const event of this.listeners.events()) {
          this.call({ t: 'listen', event }).catch((error) => console.warn(`[bridge] re-listen ${event} failed:`, error));
        }
      }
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
      this.open = false;
      this.socket = null;
      const why = ev.code ? `bridge connection lost (${ev.code}${ev.reason ? `: ${ev.reason}` : ''})` : 'bridge connection lost';
      this.failPending((call) => call.sent, why);
      if (this.closed) return;
      this.attempts += 1;
      this.reconnectTimer = setTimeout(() => {
        this.reconnectTimer = null;
        this.connect();
      }, this.reconnectDelay(this.attempts));
    };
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
