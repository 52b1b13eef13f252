// The page's one WebSocket to the companion server: connect time-out,
// heartbeat, reconnection with back-off, and the session's start, audio and
// stop frames. Only the current socket's events count; a superseded
// socket's messages and closes are ignored.

import { cutHead } from '../bridge/textCut';
import { addRuntimeEvent } from '../debug/debugLog';
import { withLegacyContextBlock } from '../cleanup/textContext';
import { getWSUrl } from '../config/runtimeConfig';
import type { ConnectionStatus, FinalResult, ProviderCallbacks, RunStartOptions, StopOptions } from './types';

/** The part of a browser WebSocket this module uses (the `ws` package has it too). */
export interface SocketLike {
  readonly readyState: number;
  binaryType: string;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(data: string | ArrayBufferView | ArrayBufferLike): void;
  close(code?: number, reason?: string): void;
}

const OPEN = 1;

export const COMPANION_TIMINGS = {
  connectTimeoutMs: 10_000,
  heartbeatIntervalMs: 30_000,
  pongTimeoutMs: 10_000,
};

export interface CompanionConnectionDeps {
  createSocket?: (url: string) => SocketLike;
  url?: () => string;
  random?: () => number;
  timings?: typeof COMPANION_TIMINGS;
}

/** Back-off for reconnection attempt n: 3 s doubling to 30 s, at least 15 s after 1013/4029, ±20 %. */
export function reconnectDelayMs(attempt: number, code: number, random: () => number = Math.random): number {
  let base = Math.min(3000 * 2 ** attempt, 30_000);
  if (code === 1013 || code === 4029) base = Math.max(base, 15_000);
  const jitter = (random() * 2 - 1) * 0.2 * base;
  return Math.max(1000, Math.round(base + jitter));
}

/** A "final" as the server sent it; the clean-up outcome is judged by the provider. */
export type ServerFinalMessage = Omit<FinalResult, 'aiSource' | 'aiStatus' | 'aiProvider' | 'aiModel'> & {
  serverAi?: { error?: string; provider?: string };
};

export interface ConnectionCallbacks extends Omit<ProviderCallbacks, 'onFinal' | 'onReady'> {
  onReady?(info: { connectionId?: string; asr?: unknown; llm?: unknown; textContext: boolean }): void;
  onFinal?(message: ServerFinalMessage): void;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const nonEmpty = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);

/** The start frame for a session. */
export function buildStartCommand(options: RunStartOptions, clientMeta = options.clientMeta): Record<string, unknown> {
  const command: Record<string, unknown> = { cmd: 'start', source: options.source || 'live' };
  if (options.systemPrompt) command.system_prompt = options.systemPrompt;
  if (options.disableAi) command.disable_ai = true;
  if (clientMeta) {
    const m = clientMeta;
    command.client_meta = {
      user_id: m.userId, device_id: m.deviceId, hostname: m.hostname, client_version: m.clientVersion,
      platform: m.platform, os_version: m.osVersion, local_ip: m.localIp, system_locale: m.systemLocale,
      cpu_cores: m.cpuCores, memory_mb: m.memoryMb,
    };
  }
  if (options.appContext) {
    const a = options.appContext;
    command.app_context = {
      process_name: a.processName, exe_path: a.exePath, window_class: a.windowClass,
      focus_class: a.focusClass, control_type: a.controlType,
    };
  }
  if (options.textContext) {
    const t = options.textContext;
    command.text_context = {
      source: t.source ?? '', text_before: t.textBefore ?? '', selected_text: t.selectedText ?? '',
      text_after: t.textAfter ?? '', selection_truncated: t.selectionTruncated === true,
    };
  }
  if (options.hotwords && options.hotwords.length > 0) command.hotwords = options.hotwords;
  if (options.language) command.language = options.language;
  return command;
}

export class CompanionConnection {
  status: ConnectionStatus = 'disconnected';
  private socket: SocketLike | null = null;
  private callbacks: ConnectionCallbacks = {};
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private heartbeatTimer: ReturnType<typeof setInterval> | null = null;
  private pongTimer: ReturnType<typeof setTimeout> | null = null;
  private closeRequested = false;
  private openedAt = 0;
  attempt = 0;
  private sentStart = false;
  private audioDropLogged = false;
  serverTakesTextContext = false;
  /** How many sockets have opened: a mark taken from it is passed only by a socket that opens later. */
  opens = 0;
  /** The address of the open socket, null while none is open. */
  private openUrl: string | null = null;
  /** Whether the open socket's server has answered as a companion does (ready, pong). */
  private answered = false;
  private readonly answerListeners = new Set<() => void>();
  private readonly statusListeners = new Set<(status: ConnectionStatus) => void>();
  private readonly refusalListeners = new Set<() => void>();
  private readonly createSocket: (url: string) => SocketLike;
  private readonly url: () => string;
  private readonly random: () => number;
  private readonly timings: typeof COMPANION_TIMINGS;

  constructor(deps: CompanionConnectionDeps = {}) {
    this.createSocket = deps.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.url = deps.url ?? getWSUrl;
    this.random = deps.random ?? Math.random;
    this.timings = deps.timings ?? COMPANION_TIMINGS;
  }

  isOpen(): boolean {
    return this.socket !== null && this.socket.readyState === OPEN;
  }

  /**
   * Whether the open socket is to `url` and opened after `mark` (a value of
   * `opens`). A socket to another address, or one that opened before, says
   * nothing of the server at `url` as it is now.
   */
  connectedToSince(url: string, mark: number): boolean {
    return this.status === 'connected' && this.answered && this.opens > mark && this.openUrl === url;
  }

  /** Called when an open socket's server first answers as a companion does. */
  onAnswered(listener: () => void): () => void {
    this.answerListeners.add(listener);
    return () => this.answerListeners.delete(listener);
  }

  private markAnswered(): void {
    if (this.answered) return;
    this.answered = true;
    for (const listener of [...this.answerListeners]) listener();
  }

  onStatus(listener: (status: ConnectionStatus) => void): () => void {
    this.statusListeners.add(listener);
    return () => this.statusListeners.delete(listener);
  }

  /** Called when a socket of this connection fails before it opens: the upgrade was refused or never answered. */
  onRefused(listener: () => void): () => void {
    this.refusalListeners.add(listener);
    return () => this.refusalListeners.delete(listener);
  }

  private setStatus(status: ConnectionStatus): void {
    if (this.status === status) return;
    this.status = status;
    for (const listener of this.statusListeners) listener(status);
    this.callbacks.onStateChange?.(status);
  }

  connect(callbacks: ConnectionCallbacks, caller = 'unknown'): Promise<void> {
    this.callbacks = callbacks;
    if (this.isOpen()) return Promise.resolve();
    if (this.socket) {
      addRuntimeEvent('warn', 'websocket', 'connect() closed the previous unready connection before reconnecting', {
        prevReadyState: this.socket.readyState, caller,
      });
      const previous = this.socket;
      this.closeRequested = true;
      this.socket = null;
      safeClose(previous);
    }
    this.clearReconnect();
    this.closeRequested = false;
    this.serverTakesTextContext = false;
    let url: string;
    try {
      url = this.url();
    } catch (error) {
      this.setStatus('error');
      addRuntimeEvent('error', 'websocket', 'Connection error', { error: String(error) });
      return Promise.reject(error);
    }
    this.setStatus('connecting');
    addRuntimeEvent('info', 'websocket', 'Connecting', { url, caller });
    const startedAt = Date.now();
    const socket = this.createSocket(url);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;

    return new Promise<void>((resolve, reject) => {
      let settled = false;
      let opened = false;
      let refusalTold = false;
      const refused = () => {
        if (opened || refusalTold) return;
        refusalTold = true;
        for (const listener of [...this.refusalListeners]) listener();
      };
      const settle = (error?: Error) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (error) reject(error);
        else resolve();
      };
      const timer = setTimeout(() => {
        if (socket.readyState === OPEN) return;
        if (this.socket === socket) {
          this.setStatus('error');
          refused();
        }
        addRuntimeEvent('error', 'websocket', 'Connection timed out (10s)', { url });
        safeClose(socket);
        settle(new Error('WebSocket connection timeout'));
      }, this.timings.connectTimeoutMs);

      socket.onopen = () => {
        if (this.socket !== socket) return;
        clearTimeout(timer);
        opened = true;
        this.openedAt = Date.now();
        this.opens += 1;
        this.openUrl = url;
        this.answered = false;
        this.setStatus('connected');
        const elapsedMs = this.openedAt - startedAt;
        addRuntimeEvent('info', 'websocket', this.attempt > 0 ? `Reconnected on attempt ${this.attempt}` : 'Connected', { elapsedMs });
        this.attempt = 0;
        this.clearReconnect();
        this.startHeartbeat();
        settle();
      };
      socket.onerror = () => {
        if (this.socket !== socket) return;
        clearTimeout(timer);
        this.setStatus('error');
        addRuntimeEvent('error', 'websocket', 'Connection error', { url });
      };
      socket.onmessage = (event) => {
        if (this.socket === socket) this.handleMessage(event.data);
      };
      socket.onclose = (event) => {
        // Resolved already when the socket had opened.
        settle(new Error(`WebSocket closed before open (code=${event.code})`));
        if (this.socket !== socket) {
          addRuntimeEvent('debug', 'websocket', 'Ignored close event from stale connection', { code: event.code });
          return;
        }
        refused();
        this.handleClose(event.code, event.reason);
      };
    });
  }

  private handleClose(code: number, reason: string): void {
    const aliveMs = this.openedAt ? Date.now() - this.openedAt : 0;
    const hadStart = this.sentStart;
    this.stopHeartbeat();
    this.socket = null;
    this.openedAt = 0;
    this.openUrl = null;
    this.answered = false;
    this.serverTakesTextContext = false;
    this.sentStart = false;
    this.setStatus('disconnected');
    const reasonText = reason || '-';
    if (this.closeRequested) {
      addRuntimeEvent('warn', 'websocket', `Connection closed intentionally code=${code} reason=${reasonText}`);
      return;
    }
    const delay = reconnectDelayMs(this.attempt, code, this.random);
    addRuntimeEvent(
      'warn', 'websocket',
      `Connection closed code=${code} reason=${reasonText}; reconnecting in ${Math.round(delay / 1000)}s`,
      { code, attempt: this.attempt, aliveMs, sentStart: hadStart },
    );
    this.attempt += 1;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect(this.callbacks, 'reconnect').catch(() => undefined);
    }, delay);
  }

  private handleMessage(data: unknown): void {
    if (typeof data !== 'string') return; // the server's binary frames carry nothing for us
    let message: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(data);
      if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('not an object');
      message = parsed as Record<string, unknown>;
    } catch (error) {
      addRuntimeEvent('error', 'websocket', 'Message parsing failed', { error: String(error), raw: cutHead(data, 200) });
      return;
    }
    const type = typeof message.type === 'string' ? message.type : 'unknown';
    addRuntimeEvent('debug', 'server', `message:${type}`);
    switch (type) {
      case 'ready': {
        this.markAnswered();
        const caps = message.capabilities as Record<string, unknown> | undefined;
        this.serverTakesTextContext = caps?.text_context === true;
        this.callbacks.onReady?.({
          connectionId: nonEmpty(message.connection_id), asr: message.asr, llm: message.llm,
          textContext: this.serverTakesTextContext,
        });
        break;
      }
      case 'pong':
        this.clearPong();
        this.markAnswered();
        break;
      case 'asr':
        this.callbacks.onASR?.({ text: text(message.text), asrMs: num(message.asr_ms), durationSec: num(message.duration_sec) });
        break;
      case 'final': {
        const debug = (message.asr_debug ?? {}) as Record<string, unknown>;
        const llm = (message.llm_debug ?? {}) as Record<string, unknown>;
        const serverAi = { error: nonEmpty(llm.error), provider: nonEmpty(llm.provider) };
        this.callbacks.onFinal?.({
          asrText: text(message.asr_text), llmText: text(message.llm_text),
          asrMs: num(message.asr_ms), llmMs: num(message.llm_ms),
          durationSec: num(message.duration_sec) || num(debug.duration_sec),
          asrEngine: nonEmpty(message.asr_engine), asrModel: nonEmpty(message.asr_model),
          contextApplied: typeof message.context_applied === 'boolean' ? message.context_applied : undefined,
          serverAi: serverAi.error || serverAi.provider ? serverAi : undefined,
        });
        break;
      }
      case 'done':
        this.sentStart = false;
        this.callbacks.onDone?.();
        break;
      case 'error':
        this.sentStart = false;
        this.callbacks.onError?.(text(message.message) || 'unknown backend error');
        break;
      default:
        break;
    }
  }

  disconnect(caller = 'unknown'): void {
    addRuntimeEvent('info', 'websocket', 'disconnect() called', {
      hadSocket: this.socket !== null, readyState: this.socket?.readyState, caller,
    });
    this.closeRequested = true;
    this.attempt = 0;
    this.stopHeartbeat();
    this.clearReconnect();
    const socket = this.socket;
    this.socket = null;
    this.openedAt = 0;
    this.openUrl = null;
    this.answered = false;
    if (socket) safeClose(socket);
    this.serverTakesTextContext = false;
    this.sentStart = false;
    this.setStatus('disconnected');
  }

  sendStart(options: RunStartOptions): boolean {
    if (!this.isOpen()) {
      addRuntimeEvent('error', 'websocket', 'Failed to send start: connection not ready');
      return false;
    }
    const command = buildStartCommand(options);
    const t = options.textContext;
    if (t && !this.serverTakesTextContext && options.systemPrompt) {
      // An older server cleans up without reading text_context: the prompt carries it instead.
      const context = {
        source: t.source ?? '', textBefore: t.textBefore ?? '', selectedText: t.selectedText ?? '', textAfter: t.textAfter ?? '',
        selectionTruncated: false,
      };
      command.system_prompt = withLegacyContextBlock(options.systemPrompt, context);
      addRuntimeEvent('warn', 'websocket', 'Using legacy server text-context compatibility', {
        source: context.source, beforeLen: context.textBefore.length, selectedLen: context.selectedText.length, afterLen: context.textAfter.length,
      });
    }
    try {
      this.socket!.send(JSON.stringify(command));
    } catch (error) {
      addRuntimeEvent('error', 'websocket', 'Failed to send start', { error: String(error) });
      return false;
    }
    this.sentStart = true;
    this.audioDropLogged = false;
    return true;
  }

  sendAudio(frame: Uint8Array): void {
    if (!this.sentStart) return;
    if (!this.isOpen()) {
      if (!this.audioDropLogged) {
        this.audioDropLogged = true;
        addRuntimeEvent('warn', 'websocket', 'Audio discarded: connection is closed', { bytes: frame.byteLength });
      }
      return;
    }
    try {
      this.socket!.send(frame);
    } catch (error) {
      addRuntimeEvent('error', 'websocket', 'Failed to send audio', { error: String(error), bytes: frame.byteLength });
    }
  }

  sendStop(options: StopOptions): boolean {
    if (!this.sentStart) return false;
    if (!this.isOpen()) {
      addRuntimeEvent('error', 'websocket', 'Failed to send stop: connection not ready');
      this.sentStart = false;
      return false;
    }
    const command: Record<string, unknown> = { cmd: 'stop' };
    if (typeof options.pttHoldMs === 'number' && Number.isFinite(options.pttHoldMs))
      command.usage_meta = { ptt_hold_ms: Math.max(0, Math.round(options.pttHoldMs)) };
    if (options.disableAi) command.disable_ai = true;
    if (options.audioStats) {
      const s = options.audioStats;
      command.audio_stats = {
        avg_rms: s.avgRms, peak_rms: s.peakRms, peak_amplitude: s.peakAmplitude,
        silence_ratio: s.silenceRatio, total_frames: s.totalFrames,
      };
    }
    try {
      this.socket!.send(JSON.stringify(command));
      return true;
    } catch (error) {
      addRuntimeEvent('error', 'websocket', 'Failed to send stop', { error: String(error) });
      this.sentStart = false;
      return false;
    }
  }

  private startHeartbeat(): void {
    this.stopHeartbeat();
    const socket = this.socket;
    const beat = () => {
      if (!socket || this.socket !== socket || socket.readyState !== OPEN) return;
      try {
        socket.send(JSON.stringify({ cmd: 'ping' }));
      } catch {
        this.abandon(socket, 'heartbeat send failed');
        return;
      }
      this.clearPong();
      this.pongTimer = setTimeout(() => {
        addRuntimeEvent('warn', 'websocket', 'Heartbeat timed out: no pong for 10s; disconnecting');
        this.abandon(socket, 'heartbeat timeout');
      }, this.timings.pongTimeoutMs);
    };
    this.heartbeatTimer = setInterval(beat, this.timings.heartbeatIntervalMs);
    // The first beat at once: a server short of sockets closes those that
    // never said a word before those that did.
    beat();
  }

  /**
   * A server that stopped answering never answers the close either: the
   * browser would report the socket open until its own closing handshake
   * gives up, and the pages would show it connected all that while. It
   * counts as closed now, and its late close event as stale.
   */
  private abandon(socket: SocketLike, reason: string): void {
    if (this.socket !== socket) return;
    safeClose(socket, 4000, reason);
    this.handleClose(4000, reason);
  }

  private clearPong(): void {
    if (this.pongTimer) clearTimeout(this.pongTimer);
    this.pongTimer = null;
  }

  private stopHeartbeat(): void {
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
    this.clearPong();
  }

  private clearReconnect(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }
}

function safeClose(socket: SocketLike, code?: number, reason?: string): void {
  try {
    socket.close(code, reason);
  } catch {
    // already closing
  }
}
