// Whether the companion server can clean up at all, as its health answer
// says (`llm`). A server started without a language model answers every
// dictation raw; the client must then neither announce a clean-up nor keep
// the local formatting switched off in its favour. Unknown (null) until the
// server has answered once; a failed check keeps what was last known.

import { askHealth, type HealthVerdict } from '../config/companionHealth';
import { getBackendBaseUrl } from '../config/runtimeConfig';

let available: boolean | null = null;
const listeners = new Set<(value: boolean | null) => void>();

export const getServerCleanupAvailable = () => available;

export function setServerCleanupAvailable(value: boolean | null): void {
  if (value === available) return;
  available = value;
  for (const listener of [...listeners]) listener(value);
}

export function subscribeServerCleanup(listener: (value: boolean | null) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * Takes what a health check found. Only a companion's answer says anything
 * about clean-up: when none answers, what it said last still holds.
 */
export function noteServerHealth(health: HealthVerdict): void {
  if (health.kind === 'companion') setServerCleanupAvailable(health.llm);
}

/** Asks the server in force (its health answer alone says it); answers what is known afterwards. */
export async function refreshServerCleanup(): Promise<boolean | null> {
  noteServerHealth(await askHealth(getBackendBaseUrl()));
  return available;
}

/**
 * True when the server is the one to clean up (work mode "server", source
 * "managed") and has said it cannot.
 */
export const serverCleanupMissing = (workMode: string, aiSource: string) =>
  workMode === 'server' && aiSource !== 'custom' && available === false;
