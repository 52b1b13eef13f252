// The one judge of the companion server's health, for every page that shows
// it: the diagnostics status, the voice-engine page, the onboarding, the
// clean-up availability, and (through the socket's state) the sidebar and
// the voice-engine badge, and what a push-to-talk press says when it cannot
// start. Judged once here, they cannot disagree about one server.
//
// A companion answers /healthz with a 2xx status and a JSON object holding
// the booleans `asr` and `llm`. Whatever else answers 2xx (a router's page,
// another service's JSON) is some other web server at that address, never
// a companion that can do everything, and so is a web server that has no
// /healthz at all (404) or that does not let the pages read its answer. No
// answer within the limit (a frozen server), a failed request or another
// status is unreachable. A companion whose dictation socket is refused (a
// proxy that passes plain requests but not the upgrade) answers its health
// and still cannot dictate: only an answered upgrade makes it one that can.

import { TextError } from '../errors/textError';
import { getBackendBaseUrl, normaliseBaseUrl, wsUrlFor } from './runtimeConfig';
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
  | ({ kind: 'no-socket' } & Health)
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

/** Asks `base` + "/healthz" afresh and judges the answer alone; never throws. */
export async function askHealth(base: string, fetcher: typeof fetch = fetch): Promise<HealthVerdict> {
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

/** Whether an upgrade to the dictation socket was answered. */
export type SocketAnswer = 'opened' | 'refused';

/** A companion's health answer, and what its dictation socket did. */
export function judgeCompanion(health: HealthVerdict, socket: SocketAnswer): HealthVerdict {
  if (health.kind !== 'companion' || socket === 'opened') return health;
  return { kind: 'no-socket', asr: health.asr, llm: health.llm };
}

/** What the probe needs of a WebSocket. */
export interface ProbeSocket {
  onopen: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  close(code?: number): void;
}
export type SocketOpener = (url: string) => ProbeSocket;

const browserSocket: SocketOpener = (url) => new WebSocket(url) as unknown as ProbeSocket;

/**
 * Opens the dictation socket at `url` and closes it again: 'opened' once the
 * upgrade is answered, 'refused' when it fails, closes first or is not
 * answered within the health check's limit.
 */
export function probeSocket(url: string, open: SocketOpener = browserSocket, ms = HEALTH_TIMEOUT_MS): Promise<SocketAnswer> {
  return new Promise((resolve) => {
    let socket: ProbeSocket | null = null;
    const timer = setTimeout(() => settle('refused'), ms);
    function settle(answer: SocketAnswer) {
      clearTimeout(timer);
      if (socket) {
        const s = socket;
        socket = null;
        // A late event of this socket changes nothing.
        s.onopen = s.onclose = null;
        s.onerror = () => undefined;
        try {
          s.close(1000);
        } catch {
          // already closed
        }
      }
      resolve(answer);
    }
    try {
      socket = open(url);
    } catch {
      settle('refused');
      return;
    }
    socket.onopen = () => settle('opened');
    socket.onerror = () => settle('refused');
    socket.onclose = () => settle('refused');
  });
}

/**
 * Judges `base` as a dictation would use it: its health answer and, for a
 * companion, its dictation socket. Every verdict is noted for the views of
 * the live connection. Never throws.
 */
export async function checkCompanionHealth(base: string, fetcher: typeof fetch = fetch, openSocket: SocketOpener = browserSocket): Promise<HealthVerdict> {
  let verdict = await askHealth(base, fetcher);
  if (verdict.kind === 'companion') {
    let url = '';
    try {
      url = wsUrlFor(base);
    } catch {
      // no socket address: refused below
    }
    verdict = judgeCompanion(verdict, url ? await probeSocket(url, openSocket) : 'refused');
  }
  noteVerdict(base, verdict);
  return verdict;
}

/** Why the live dictation socket was refused: the health answer judged with that refusal. */
export async function explainRefusedSocket(base: string, fetcher: typeof fetch = fetch): Promise<HealthVerdict> {
  const verdict = judgeCompanion(await askHealth(base, fetcher), 'refused');
  noteVerdict(base, verdict);
  return verdict;
}

// The last verdict on an address, from a page's check, the live socket's
// refusal or its "ready"; it counts only while that address is in force.
let last: { base: string; verdict: HealthVerdict } | null = null;
const verdictListeners = new Set<() => void>();

export function noteVerdict(base: string, verdict: HealthVerdict): void {
  last = { base: normaliseBaseUrl(base), verdict };
  for (const listener of [...verdictListeners]) listener();
}

export function lastVerdict(): HealthVerdict | null {
  return last && last.base === normaliseBaseUrl(getBackendBaseUrl()) ? last.verdict : null;
}

export function subscribeVerdict(listener: () => void): () => void {
  verdictListeners.add(listener);
  return () => verdictListeners.delete(listener);
}

/** Why a companion that answers cannot dictate: the address notice's own sentence, shown by every page. */
export const ASR_NOT_READY_REASON = 'serverAddress.asrNotReady';

/** Why an address that answers is no companion, where no address field is beside it. */
export const NOT_VOKRA_REASON = 'serverAddress.notVokra';

/** Why a companion whose dictation socket is refused cannot dictate. */
export const SOCKET_REFUSED_REASON = 'serverAddress.socketRefused';

/** Dictation in server mode needs a companion whose recogniser is ready. */
export const canDictate = (v: HealthVerdict) => v.kind === 'companion' && v.asr;

export type ConnectionTone = 'success' | 'warning' | 'muted' | 'destructive';

// The socket counts as connected only while its heartbeat is answered: a
// server that stops answering pings is closed by the connection itself and
// reads as disconnected from then on.
export type ConnectionStatus = 'connecting' | 'connected' | 'error' | 'disconnected';

export type CompanionState = 'ok' | 'connecting' | 'no-asr' | 'no-socket' | 'not-vokra' | 'error' | 'disconnected';

/**
 * The live connection as every view draws it: `label` a short dictionary
 * key (the sidebar, the badge), `press` what a push-to-talk press that
 * cannot start says.
 */
export interface CompanionView {
  state: CompanionState;
  tone: ConnectionTone;
  pulsing: boolean;
  label: string;
  press: string;
}

const VIEWS: Record<CompanionState, Omit<CompanionView, 'state'>> = {
  ok: { tone: 'success', pulsing: false, label: 'connection.connected', press: 'recorder.serverDisconnected' },
  connecting: { tone: 'warning', pulsing: true, label: 'connection.connecting', press: 'recorder.serverDisconnected' },
  'no-asr': { tone: 'warning', pulsing: false, label: 'connection.asrNotReady', press: 'recorder.serverAsrNotReady' },
  'no-socket': { tone: 'destructive', pulsing: false, label: 'connection.socketRefused', press: 'recorder.serverSocketRefused' },
  'not-vokra': { tone: 'destructive', pulsing: false, label: 'connection.notVokra', press: 'recorder.serverNotVokra' },
  error: { tone: 'destructive', pulsing: false, label: 'connection.error', press: 'recorder.serverDisconnected' },
  disconnected: { tone: 'muted', pulsing: false, label: 'connection.disconnected', press: 'recorder.serverDisconnected' },
};

const view = (state: CompanionState): CompanionView => ({ state, ...VIEWS[state] });

/**
 * The socket counts as connected only while its heartbeat is answered (a
 * server that stops answering pings is closed by the connection itself).
 * An open socket dictates unless its server said its recogniser is not
 * ready; a socket that is not open is explained by the last verdict.
 */
export function companionView(status: ConnectionStatus, verdict: HealthVerdict | null): CompanionView {
  if (status === 'connected') return view(verdict?.kind === 'companion' && !verdict.asr ? 'no-asr' : 'ok');
  if (status === 'connecting') return view('connecting');
  if (verdict?.kind === 'no-socket' || verdict?.kind === 'not-vokra') return view(verdict.kind);
  return view(status);
}

/**
 * What a press says when the socket is not open. A socket trying again says
 * nothing new: what is known of the server still holds.
 */
export const pressReason = (status: ConnectionStatus, verdict: HealthVerdict | null) =>
  companionView(status === 'connecting' ? 'disconnected' : status, verdict).press;

/** The short words for a verdict that cannot dictate, where the page names no reason of its own. */
export function shortReason(verdict: HealthVerdict): string {
  if (verdict.kind === 'no-socket') return VIEWS['no-socket'].label;
  if (verdict.kind === 'companion') return verdict.asr ? VIEWS.ok.label : VIEWS['no-asr'].label;
  return VIEWS.disconnected.label;
}
