// The page-side interface of the shell: what every window's page can ask of
// the native layer. Two implementations: the WebSocket transport used in the
// real program, and the in-memory fake used by unit tests.

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

/** A JSON argument object, or a raw byte body for the `_raw` commands. */
export type CommandArgs = Record<string, unknown> | Uint8Array;

export interface BridgeTransport {
  /** The window label this page speaks for. */
  readonly label: string;
  /** Resolves with the answer (a Uint8Array for raw answers); rejects with the native error string. */
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  /** Resolves with an unsubscribe once the native side sends this window the event. */
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  /** To every window, the sender included. */
  emit(event: string, payload?: unknown): Promise<void>;
  /** To one window. */
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
}

// Handlers are counted per event so the native side is asked to send an event
// once however many handlers a page has, and told to stop when the last goes.
export class ListenerRegistry {
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly registrations = new Map<string, Promise<void>>();

  constructor(
    private readonly register: (event: string) => Promise<void>,
    private readonly unregister: (event: string) => void,
  ) {}

  async add(event: string, handler: EventHandler): Promise<Unlisten> {
    // A wrapper per call, so the same function subscribed twice is two subscriptions.
    const entry: EventHandler = (payload) => handler(payload);
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(entry);
    let registration = this.registrations.get(event);
    if (!registration) {
      registration = this.register(event);
      this.registrations.set(event, registration);
      // A failed registration must not stay cached, or the event could never be heard.
      registration.catch(() => {
        if (this.registrations.get(event) === registration) this.registrations.delete(event);
      });
    }
    try {
      await registration;
    } catch (error) {
      this.remove(event, entry);
      throw error;
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.remove(event, entry);
    };
  }

  dispatch(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`[bridge] handler for ${event} failed:`, error);
      }
    }
  }

  /** Events that have at least one handler (re-registered after a reconnect). */
  events(): string[] {
    return [...this.handlers.keys()];
  }

  private remove(event: string, entry: EventHandler): void {
    const set = this.handlers.get(event);
    if (!set || !set.delete(entry)) return;
    if (set.size > 0) return;
    this.handlers.delete(event);
    const hadRegistration = this.registrations.delete(event);
    if (hadRegistration) this.unregister(event);
  }
}
