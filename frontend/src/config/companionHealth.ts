// The one judge of the companion server's health, for every page that shows
// it: the diagnostics status, the voice-engine page, the onboarding, the
// clean-up availability, and (through the socket's state) the sidebar and
// the voice-engine badge. Judged once here, they cannot disagree about one
// server.
//
// A companion answers /healthz with a 2xx status and a JSON object holding
// the booleans `asr` and `llm`. Whatever else answers 2xx (a router's page,
// another service's JSON) is some other web server at that address, never
// a companion that can do everything, and so is a web server that has no
// /healthz at all (404) or that does not let the pages read its answer. No
// answer within the limit (a frozen server), a failed request or another
// status is unreachable.

import { TextError } from '../errors/textError';
import { normaliseBaseUrl } from './runtimeConfig';
import { fetchWithin, HEALTH_TIMEOUT_MS } from './timedFetch';

/** What a health answer says the server can do. */
export interface Health {
  asr: boolean;
  llm: boolean;
}

// `failure` is the failure itself, not its text, so that a failure of our
// own is shown in the user's language wherever the verdict is shown.
export type HealthVerdict =
  | ({ kind: 'companion' } & Health)
  | { kind: 'not-vokra'; failure: unknown }
  | { kind: 'unreachable'; failure: unknown };

/** A health answer is a few dozen bytes; a whole web page is not one. */
export const HEALTH_BODY_LIMIT = 64 * 1024;

export type HealthAnswer = { status: number; body: string | null } | { failure: unknown };

const notVokra = (why: string): HealthVerdict => ({ kind: 'not-vokra', failure: new TextError(why, {}, 'server_not_vokra') });

/** `body` null: the answer was larger than a health answer can be. */
export function judgeHealth(answer: HealthAnswer): HealthVerdict {
  if ('failure' in answer) return { kind: 'unreachable', failure: answer.failure };
  // A companion always serves its health: a web server that has none there
  // answers, so it is reachable, and is some other service.
  if (answer.status === 404) return notVokra('failure.healthMissing');
  if (answer.status < 200 || answer.status > 299) return { kind: 'unreachable', failure: new Error(`HTTP ${answer.status}`) };
  if (answer.body === null) return notVokra('failure.healthTooLarge');
  let parsed: unknown;
  try {
    // A byte-order mark (which `\s` covers) may stand before the JSON.
    parsed = JSON.parse(answer.body.replace(/^\s+/, ''));
  } catch {
    return notVokra('failure.healthNotJson');
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return notVokra('failure.healthNotObject');
  const { asr, llm } = parsed as Record<string, unknown>;
  if (typeof asr !== 'boolean' || typeof llm !== 'boolean') return notVokra('failure.healthNoFlags');
  return { kind: 'companion', asr, llm };
}

/** The body as text, or null past `limit` bytes (the rest is not read). */
async function cappedText(response: Response, limit: number): Promise<string | null> {
  if (!response.body) return response.text();
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      void reader.cancel().catch(() => undefined);
      return null;
    }
    chunks.push(value);
  }
  const whole = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    whole.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(whole);
}

/**
 * Whether a web server answers at `url` at all. A companion lets the pages
 * read its answers; a plain web server sends no CORS headers, so the browser
 * fails the request as it fails one that reached nobody. Asked without CORS,
 * the answer stays unreadable, but that there was one is known.
 */
async function answersAtAll(url: string, fetcher: typeof fetch): Promise<boolean> {
  try {
    return await fetchWithin(url, { cache: 'no-store', mode: 'no-cors' }, HEALTH_TIMEOUT_MS, async () => true, fetcher);
  } catch {
    return false;
  }
}

/** Asks `base` + "/healthz" afresh and judges the answer; never throws. */
export async function checkCompanionHealth(base: string, fetcher: typeof fetch = fetch): Promise<HealthVerdict> {
  const url = `${normaliseBaseUrl(base)}/healthz`;
  try {
    const answer = await fetchWithin(url, { cache: 'no-store' }, HEALTH_TIMEOUT_MS, async (response) => ({
      status: response.status,
      body: response.ok ? await cappedText(response, HEALTH_BODY_LIMIT) : '',
    }), fetcher);
    return judgeHealth(answer);
  } catch (failure) {
    if (failure instanceof TypeError && (await answersAtAll(url, fetcher))) return notVokra('failure.healthHidden');
    return judgeHealth({ failure });
  }
}

/** Why a companion that answers cannot dictate: the address notice's own sentence, shown by every page. */
export const ASR_NOT_READY_REASON = 'serverAddress.asrNotReady';

/** Why an address that answers is no companion, where no address field is beside it. */
export const NOT_VOKRA_REASON = 'serverAddress.notVokra';

/** Dictation in server mode needs a companion whose recogniser is ready. */
export const canDictate = (v: HealthVerdict) => v.kind === 'companion' && v.asr;

export type ConnectionTone = 'success' | 'warning' | 'muted' | 'destructive';

// The socket counts as connected only while its heartbeat is answered: a
// server that stops answering pings is closed by the connection itself and
// reads as disconnected from then on.
export type ConnectionStatus = 'connecting' | 'connected' | 'error' | 'disconnected';

const CONNECTION_VIEWS: Record<ConnectionStatus, { tone: ConnectionTone; pulsing: boolean }> = {
  connected: { tone: 'success', pulsing: false },
  connecting: { tone: 'warning', pulsing: true },
  disconnected: { tone: 'muted', pulsing: false },
  error: { tone: 'destructive', pulsing: false },
};

/** How the page's socket to the companion is drawn wherever it is shown. */
export const connectionView = (status: ConnectionStatus) => CONNECTION_VIEWS[status];
