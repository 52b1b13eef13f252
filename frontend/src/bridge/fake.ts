// An in-memory bridge with the same interface as the real one, so every
// client module can be tested without the native layer: commands are
// answered by registered handlers, events can be fired at the page, and
// every call and emit is recorded.

import { ListenerRegistry, type BridgeTransport, type CommandArgs, type ConnectionState, type EventHandler, type Unlisten } from './transport';
import { setBridgeTransport } from './core';

export type FakeHandler = (args: CommandArgs) => unknown | Promise<unknown>;

export interface FakeCall {
  cmd: string;
  args: CommandArgs;
}

export interface FakeEmit {
  event: string;
  payload: unknown;
  target: string | null;
}

export class FakeBridge implements BridgeTransport {
  readonly label: string;
  readonly calls: FakeCall[] = [];
  readonly emitted: FakeEmit[] = [];
  /** Events this window currently asks for, in order of registration. */
  readonly listening = new Set<string>();
  /** Every registration change: "+event" or "-event". */
  readonly registrationLog: string[] = [];
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly listeners = new ListenerRegistry();
  private held: Array<() => void> | null = null;

  constructor(label = 'main') {
    this.label = label;
    this.listeners.attach({
      listen: (event) =>
        new Promise<void>((resolve) => {
          const finish = () => {
            this.listening.add(event);
            this.registrationLog.push(`+${event}`);
            resolve();
          };
          if (this.held) this.held.push(finish);
          else queueMicrotask(finish);
        }),
      unlisten: (event) => {
        this.listening.delete(event);
        this.registrationLog.push(`-${event}`);
      },
    });
  }

  /** Always connected. */
  connectionState(): ConnectionState {
    return 'open';
  }

  onConnectionChange(): Unlisten {
    return () => undefined;
  }

  /** Answers `cmd` with the handler's value; a thrown or rejected value becomes the error. */
  handle(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers `cmd` with a fixed value. */
  answer(cmd: string, value: unknown): this {
    return this.handle(cmd, () => value);
  }

  /** Fails `cmd` with the given native error string. */
  fail(cmd: string, error: string): this {
    return this.handle(cmd, () => {
      throw error;
    });
  }

  /** Delivers an event as the native layer would (only when this window listens to it). */
  fire(event: string, payload: unknown = null): void {
    if (this.listening.has(event)) this.listeners.dispatch(event, payload);
  }

  /** Keeps listen registrations pending until `releaseRegistrations`. */
  holdRegistrations(): void {
    this.held ??= [];
  }

  releaseRegistrations(): void {
    const held = this.held ?? [];
    this.held = null;
    for (const finish of held) finish();
  }

  callsOf(cmd: string): CommandArgs[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  async invoke(cmd: string, args?: CommandArgs): Promise<unknown> {
    const sent = args ?? {};
    this.calls.push({ cmd, args: sent });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `command ${cmd} not found`;
    return await handler(sent);
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    return this.listeners.add(event, handler);
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload: payload ?? null, target: null });
    this.fire(event, payload ?? null);
  }

  async emitTo(label: string, event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload: payload ?? null, target: label });
    if (label === this.label) this.fire(event, payload ?? null);
  }
}

/** Creates a fake and makes it the bridge of this page; `uninstall` removes it. */
export function installFakeBridge(label = 'main'): FakeBridge {
  const fake = new FakeBridge(label);
  setBridgeTransport(fake);
  return fake;
}

export function uninstallFakeBridge(): void {
  setBridgeTransport(null);
}
