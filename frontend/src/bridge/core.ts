// The page's one connection to the native layer. Everything in the client
// that talks to native code goes through these functions.

import type { BridgeTransport, CommandArgs, ConnectionState, EventHandler, Unlisten } from './transport';
import { bridgeUrl, injectedCredentials, readCredentials, WsTransport } from './wsTransport';

// undefined: not looked for yet; null: this page has no bridge.
let current: BridgeTransport | null | undefined;

function detect(): BridgeTransport | null {
  if (typeof window === 'undefined' || typeof WebSocket === 'undefined') return null;
  let storage: Storage | null = null;
  try {
    storage = window.sessionStorage;
  } catch {
    storage = null;
  }
  const credentials = injectedCredentials(window) ?? readCredentials(window.location, storage, window.history);
  if (!credentials) return null;
  return new WsTransport(bridgeUrl(window.location.host, credentials), credentials.label);
}

/** What a desktop host dispatches on the window when it hands the credentials over after the page's scripts ran. */
export const CREDENTIALS_EVENT = 'vokra-bridge';

/**
 * Resolves once this page has its credentials. A host may load the page
 * before it can give them, and hands them over later with
 * `CREDENTIALS_EVENT`; until then the page has no bridge to use.
 */
export function whenCredentials(): Promise<void> {
  if (typeof window === 'undefined' || getBridgeTransport()) return Promise.resolve();
  return new Promise((resolve) => {
    const given = () => {
      if (!injectedCredentials(window)) return;
      window.removeEventListener(CREDENTIALS_EVENT, given);
      // Looked for again, now that they are there.
      if (current === null) current = undefined;
      resolve();
    };
    window.addEventListener(CREDENTIALS_EVENT, given);
  });
}

/** The bridge of this page, connecting on first use; null when the page was opened without one. */
export function getBridgeTransport(): BridgeTransport | null {
  if (current === undefined) current = detect();
  return current;
}

/** Replaces the bridge (tests install the fake; null detaches). */
export function setBridgeTransport(transport: BridgeTransport | null): void {
  current = transport;
}

export function isBridgeReady(): boolean {
  return getBridgeTransport() !== null;
}

/** The label of this page's window, or null without a bridge. */
export function currentWindowLabel(): string | null {
  return getBridgeTransport()?.label ?? null;
}

/** How this page's bridge stands; a page without one counts as open (nothing to wait for). */
export function bridgeConnectionState(): ConnectionState {
  return getBridgeTransport()?.connectionState() ?? 'open';
}

/** Calls the listener after every change of `bridgeConnectionState`. */
export function onBridgeConnection(listener: () => void): Unlisten {
  return getBridgeTransport()?.onConnectionChange(listener) ?? (() => undefined);
}

/** Resolves once the bridge is open, however long that takes. */
export function whenBridgeOpen(): Promise<void> {
  return new Promise((resolve) => {
    if (bridgeConnectionState() === 'open') {
      resolve();
      return;
    }
    const stop = onBridgeConnection(() => {
      if (bridgeConnectionState() !== 'open') return;
      stop();
      resolve();
    });
  });
}

const NO_BRIDGE = 'bridge: this page is not connected to the native layer';

function need(): BridgeTransport {
  const transport = getBridgeTransport();
  if (!transport) throw NO_BRIDGE;
  return transport;
}

/** Calls a native command; rejects with the native error string. */
export async function invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T> {
  return (await need().invoke(cmd, args)) as T;
}

/** Subscribes to an event; resolves with the unsubscribe once the native side sends it. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return need().listen(event, handler as EventHandler);
}

/** Sends an event to every window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  return need().emit(event, payload);
}

/** Sends an event to one window. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return need().emitTo(label, event, payload);
}

/**
 * Subscribes and answers at once with an unsubscribe that can be called at
 * any time: before the registration has completed it takes effect right
 * after, and no event reaches the handler once it has been called.
 */
export function subscribe<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  let cancelled = false;
  const guarded = (payload: T) => {
    if (!cancelled) handler(payload);
  };
  const registration = listen<T>(event, guarded);
  registration.catch((error) => {
    if (!cancelled) console.error(`[bridge] listen ${event} failed:`, error);
  });
  return () => {
    if (cancelled) return;
    cancelled = true;
    registration.then((unlisten) => unlisten()).catch(() => {
      // Nothing was registered, so nothing to undo.
    });
  };
}
