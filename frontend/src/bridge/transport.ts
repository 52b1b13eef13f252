// The page-side interface of the shell: what every window's page can ask of
// the native layer. Two implementations: the WebSocket transport used in the
// real program, and the in-memory fake used by unit tests.

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

/** A JSON argument object, or a raw byte body for the `_raw` commands. */
export type CommandArgs = Record<string, unknown> | Uint8Array;

/**
 * How the page's connection to the native layer stands. `replaced`: another
 * page took this window's connection over; this one no longer tries.
 */
export type ConnectionState = 'connecting' | 'open' | 'unreachable' | 'replaced' | 'closed';

export interface BridgeTransport {
  /** The window label this page speaks for. */
  readonly label: string;
  /** Resolves with the answer (a Uint8Array for raw answers); rejects with the native error string. */
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  /**
   * Resolves with an unsubscribe once the native side sends this window the
   * event; a lost connection delays this, only a refusal rejects.
   */
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  /** To every window, the sender included. */
  emit(event: string, payload?: unknown): Promise<void>;
  /** To one window. */
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  connectionState(): ConnectionState;
  /** Calls the listener after every change of `connectionState`. */
  onConnectionChange(listener: () => void): Unlisten;
}

/** One connection's way of asking the native side for events. */
export interface EventLink {
  /** Resolves once the native side sends the event; rejects when it refuses. */
  listen(event: string): Promise<void>;
  unlisten(event: string): void;
}

interface Waiter {
  entry: EventHandler;
  resolve: (unlisten: Unlisten) => void;
  reject: (error: unknown) => void;
}

interface Attached {
  link: EventLink;
  // The registration in flight or done for each event on this connection.
  // The native side counts listens, so an event is asked for at most once.
  registered: Map<string, { done: boolean }>;
}

// The page's subscriptions outlive its connections: the native side forgets a
// window's registrations when its socket drops, so every new connection is
// told again about every event that still has a handler. Handlers are counted
// per event so the native side is asked once however many handlers a page has,
// and told to stop when the last goes.
export class ListenerRegistry {
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly waiters = new Map<string, Waiter[]>();
  private attached: Attached | null = null;

  add(event: string, handler: EventHandler): Promise<Unlisten> {
    // A wrapper per call, so the same function subscribed twice is two subscriptions.
    const entry: EventHandler = (payload) => handler(payload);
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(entry);
    return new Promise<Unlisten>((resolve, reject) => {
      const waiter: Waiter = { entry, resolve, reject };
      const attached = this.attached;
      if (attached?.registered.get(event)?.done) {
        this.settle(waiter, event);
        return;
      }
      const queue = this.waiters.get(event) ?? [];
      queue.push(waiter);
      this.waiters.set(event, queue);
      if (attached && !attached.registered.has(event)) this.register(attached, event);
    });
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

  /** A connection is up: asks it for every event that has a handler. */
  attach(link: EventLink): void {
    const attached: Attached = { link, registered: new Map() };
    this.attached = attached;
    for (const event of this.handlers.keys()) this.register(attached, event);
  }

  /** The connection went down, and the native side's registrations with it. */
  detach(): void {
    this.attached = null;
  }

  /** The bridge is gone for good: every listen still waiting fails. */
  close(reason: string): void {
    this.attached = null;
    for (const [event, queue] of [...this.waiters]) {
      this.waiters.delete(event);
      for (const waiter of queue) {
        this.drop(event, waiter.entry);
        waiter.reject(reason);
      }
    }
  }

  private register(attached: Attached, event: string): void {
    const registration = { done: false };
    attached.registered.set(event, registration);
    const current = () => this.attached === attached && attached.registered.get(event) === registration;
    attached.link.listen(event).then(
      () => {
        if (!current()) return;
        registration.done = true;
        const queue = this.waiters.get(event) ?? [];
        this.waiters.delete(event);
        for (const waiter of queue) this.settle(waiter, event);
      },
      (error: unknown) => {
        // Lost with its connection: the next connection asks again.
        if (!current()) return;
        attached.registered.delete(event);
        const queue = this.waiters.get(event) ?? [];
        this.waiters.delete(event);
        if (queue.length === 0) {
          console.warn(`[bridge] listen ${event} refused:`, error);
          return;
        }
        for (const waiter of queue) {
          this.drop(event, waiter.entry);
          waiter.reject(error);
        }
      },
    );
  }

  private settle(waiter: Waiter, event: string): void {
    let done = false;
    waiter.resolve(() => {
      if (done) return;
      done = true;
      this.remove(event, waiter.entry);
    });
  }

  private remove(event: string, entry: EventHandler): void {
    if (!this.drop(event, entry)) return;
    const attached = this.attached;
    if (attached && attached.registered.delete(event)) attached.link.unlisten(event);
  }

  // Answers true when that was the event's last handler.
  private drop(event: string, entry: EventHandler): boolean {
    const set = this.handlers.get(event);
    if (!set || !set.delete(entry) || set.size > 0) return false;
    this.handlers.delete(event);
    return true;
  }
}
