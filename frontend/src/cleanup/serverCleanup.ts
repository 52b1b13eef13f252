// Whether the companion server can clean up at all, as its health answer
// says (`llm`). A server started without a language model answers every
// dictation raw; the client must then neither announce a clean-up nor keep
// the local formatting switched off in its favour. Unknown (null) until the
// server has answered once; a failed check keeps what was last known.

import { fetchHealth } from '../bridge/settings';

export interface Health {
  asr: boolean;
  llm: boolean;
}

/** The flags of a health answer; a flag the server leaves out counts as on. */
export function healthFlags(body: unknown): Health {
  const flags = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
  return { asr: flags.asr !== false, llm: flags.llm !== false };
}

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

/** Asks the server in force; answers what is known afterwards. */
export async function refreshServerCleanup(): Promise<boolean | null> {
  try {
    setServerCleanupAvailable(healthFlags(await fetchHealth()).llm);
  } catch {
    // unreachable now: what it said last still holds
  }
  return available;
}

/**
 * True when the server is the one to clean up (work mode "server", source
 * "managed") and has said it cannot.
 */
export const serverCleanupMissing = (workMode: string, aiSource: string) =>
  workMode === 'server' && aiSource !== 'custom' && available === false;
