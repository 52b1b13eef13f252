// Sending what was really said for a server-mode recording to the companion
// server as a correction sample, withdrawing it, and the character diff the
// dialog shows between the raw transcription and the corrected text.

import DiffMatchPatch from 'diff-match-patch';
import { readAudioFileBytes } from '../bridge';
import { getBackendBaseUrl } from '../config/runtimeConfig';
import { fetchWithin, REQUEST_TIMEOUT_MS, UPLOAD_TIMEOUT_MS } from '../config/timedFetch';
import { runtimeInfo } from '../config/clientInfo';

export const CORRECTION_AUDIO_LIMIT = 10_485_760;
export const CONSENT_VERSION = '1';
export const WITHDRAW_DAYS = 30;

export type CorrectionCode =
  | 'no_change'
  | 'audio_missing'
  | 'audio_too_large'
  | 'network'
  | 'not_supported'
  | 'rate_limited'
  | 'already_submitted'
  | 'storage_full'
  | 'server';

export type SubmitAnswer = { ok: true; id: string } | { ok: false; code: CorrectionCode; status: number };

export interface CorrectionRecord {
  id: string;
  asrText?: unknown;
  audioFilePath?: unknown;
  workMode?: unknown;
  asrProvider?: unknown;
  autoAppliedHotwords?: unknown;
}

/** CR LF and lone CR become LF; surrounding white space goes. */
export const normaliseText = (text: string) => text.replace(/\r\n?/g, '\n').trim();

export function correctionId(recordId: string): string {
  return `c-${recordId.replace(/[^A-Za-z0-9_-]/g, '')}`.padEnd(8, '0').slice(0, 64);
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const BODY_CODES: ReadonlySet<string> = new Set(['rate_limited', 'already_submitted', 'storage_full', 'audio_too_large', 'no_change']);

export async function submitAsrCorrection(record: CorrectionRecord, corrected: string, fetcher: typeof fetch = fetch): Promise<SubmitAnswer> {
  const fail = (code: CorrectionCode, status = 0): SubmitAnswer => ({ ok: false, code, status });
  const original = normaliseText(str(record.asrText));
  const fixed = normaliseText(corrected);
  if (original === '' || fixed === '' || original === fixed) return fail('no_change');
  const path = str(record.audioFilePath);
  if (!path) return fail('audio_missing');
  let bytes: Uint8Array | null;
  try {
    bytes = await readAudioFileBytes(path);
  } catch {
    bytes = null;
  }
  if (!bytes) return fail('audio_missing');
  if (bytes.length > CORRECTION_AUDIO_LIMIT) return fail('audio_too_large');

  const info = await runtimeInfo();
  const sentId = correctionId(record.id);
  const form = new FormData();
  form.append('audio', new Blob([bytes as BlobPart], { type: 'audio/wav' }), 'recording.wav');
  form.append('correction_id', sentId);
  form.append('machine_id', str(info?.deviceId) || 'unknown');
  form.append('original_asr_text', original);
  form.append('corrected_text', fixed);
  form.append('work_mode', str(record.workMode) || 'server');
  form.append('app_version', str(info?.clientVersion));
  form.append('client_record_id', record.id);
  form.append('asr_provider', str(record.asrProvider));
  form.append('hotwords', JSON.stringify(Array.isArray(record.autoAppliedHotwords) ? record.autoAppliedHotwords : []));
  form.append('consent_version', CONSENT_VERSION);

  let response: Response;
  let body: Record<string, unknown> = {};
  try {
    [response, body] = await fetchWithin(
      `${getBackendBaseUrl()}/api/asr-corrections`,
      { method: 'POST', body: form },
      UPLOAD_TIMEOUT_MS,
      async (r) => {
        const parsed: unknown = await r.json().catch(() => null);
        return [r, parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {}] as const;
      },
      fetcher,
    );
  } catch {
    return fail('network');
  }
  const answeredId = str(body.correction_id) || sentId;
  if (response.ok) return { ok: true, id: answeredId };
  if (response.status === 409 && body.error === 'already_submitted') return { ok: true, id: answeredId };
  if (response.status === 404 || response.status === 405) return fail('not_supported', response.status);
  const code = str(body.error);
  return BODY_CODES.has(code) ? fail(code as CorrectionCode, response.status) : fail('server', response.status);
}

/** True when the server no longer holds the sample (withdrawn now, or unknown to it). */
export async function withdrawAsrCorrection(id: string, fetcher: typeof fetch = fetch): Promise<boolean> {
  const info = await runtimeInfo();
  try {
    const response = await fetchWithin(
      `${getBackendBaseUrl()}/api/asr-corrections/${encodeURIComponent(id)}/withdraw`,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ machine_id: str(info?.deviceId) || 'unknown' }) },
      REQUEST_TIMEOUT_MS,
      async (r) => r,
      fetcher,
    );
    return response.ok || response.status === 404;
  } catch {
    return false;
  }
}

const MESSAGE_KEYS: Record<CorrectionCode, string> = {
  audio_missing: 'asrCorrection.errorAudioMissing',
  audio_too_large: 'asrCorrection.errorAudioTooLarge',
  no_change: 'asrCorrection.errorNoChange',
  rate_limited: 'asrCorrection.errorRateLimited',
  already_submitted: 'asrCorrection.errorAlreadySubmitted',
  storage_full: 'asrCorrection.errorStorageFull',
  network: 'asrCorrection.errorNetwork',
  not_supported: 'asrCorrection.errorNotSupported',
  server: 'asrCorrection.errorServer',
};
export const correctionMessageKey = (code: CorrectionCode) => MESSAGE_KEYS[code];

export type DiffKind = 'same' | 'deleted' | 'inserted';
export interface DiffSegment {
  kind: DiffKind;
  text: string;
}

/** The character diff with semantic clean-up, and the number of separate changes in it. */
export function correctionDiff(raw: string, corrected: string): { segments: DiffSegment[]; changes: number } {
  const a = normaliseText(raw);
  const b = normaliseText(corrected);
  if (a === b) return { segments: a === '' ? [] : [{ kind: 'same', text: a }], changes: 0 };
  const dmp = new DiffMatchPatch();
  const diffs = dmp.diff_main(a, b);
  dmp.diff_cleanupSemantic(diffs);
  const segments: DiffSegment[] = diffs
    .filter(([, text]) => text !== '')
    .map(([op, text]) => ({ kind: op === 0 ? 'same' : op < 0 ? 'deleted' : 'inserted', text }));
  let changes = 0;
  segments.forEach((s, i) => {
    if (s.kind !== 'same' && (i === 0 || segments[i - 1].kind === 'same')) changes += 1;
  });
  return { segments, changes };
}
