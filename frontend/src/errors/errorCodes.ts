// Turns a failure (a structured "vokra_error:<code>:<message>" string or any
// plain text) into a short localised message, a detail and a next step.
// Classifiers test their rules in a fixed order: a text that mentions both a
// time-out and a key is a time-out, and "insufficient balance" must win over
// the looser "余额" of the rate-limit rule.

import { translate } from '../i18n';
import { failureKeys, isMalformedAddressText, isMissingKeyText, isRefusedAddressText, nativeFailureOf, nativeFailureText } from './nativeFailures';
import { TextError } from './textError';

const PREFIX = 'vokra_error:';

export const ERROR_CODES = [
  'server_timeout',
  'server_unreachable',
  'server_forbidden',
  'server_not_vokra',
  'server_internal',
  'provider_timeout',
  'provider_unreachable',
  'provider_bad_key',
  'provider_forbidden',
  'provider_rate_limit',
  'provider_insufficient_balance',
  'provider_no_model',
  'download_network',
  'download_busy',
  'download_source_mismatch',
  'download_no_space',
  'download_permission',
  'download_checksum',
  'download_failed',
  'connect_failed',
] as const;

export type ErrorCode = (typeof ERROR_CODES)[number];
export type ErrorAction = 'retry' | 'reset_url' | 'check_key' | 'switch_source' | 'none';

/**
 * What a failure is, as the classifiers judge it: the codes a failure
 * string may carry, and the kinds the client tells apart by its text where
 * the native layer's code says less (a model that could not be loaded
 * arrives as a plain "connect_failed").
 */
export type FailureKind =
  | ErrorCode
  | 'address_refused'
  | 'address_malformed'
  | 'provider_missing_key'
  | 'request_failed'
  | 'local_model_unusable'
  | 'local_engine_failed'
  | 'download_no_digest';

// The one headline of each kind. Every place that tells a failure takes its
// words from here, so no kind is ever told in another kind's words.
const HEADLINES: Record<FailureKind, string> = {
  server_timeout: 'err.server.timeout',
  server_unreachable: 'err.server.unreachable',
  server_forbidden: 'err.server.forbidden',
  server_not_vokra: 'err.server.notVokra',
  server_internal: 'err.server.internal',
  connect_failed: 'err.connectFailed',
  address_refused: 'serverAddress.refused',
  address_malformed: 'serverAddress.malformed',
  provider_timeout: 'err.provider.timeout',
  provider_unreachable: 'err.provider.unreachable',
  provider_bad_key: 'err.provider.badKey',
  provider_missing_key: 'err.provider.missingKey',
  provider_forbidden: 'err.provider.forbidden',
  provider_rate_limit: 'err.provider.rateLimit',
  provider_insufficient_balance: 'err.provider.insufficientBalance',
  provider_no_model: 'err.provider.noModel',
  request_failed: 'common.unknownReason',
  local_model_unusable: 'err.local.modelUnusable',
  local_engine_failed: 'err.local.engineFailed',
  download_network: 'err.download.network',
  download_busy: 'err.download.generic',
  download_source_mismatch: 'err.download.checksum',
  download_no_space: 'err.download.noSpace',
  download_permission: 'err.download.permission',
  download_checksum: 'err.download.checksum',
  download_failed: 'err.download.generic',
  download_no_digest: 'pageTexts.noDigest',
};

export const FAILURE_KINDS = Object.keys(HEADLINES) as FailureKind[];

/**
 * The headline a failure of `kind` is told by, in the current language. A
 * failure no rule names is told by its own words: any sentence of ours
 * would guess at what happened.
 */
export function failureHeadline(kind: FailureKind, status?: number | null, reason = ''): string {
  if (kind === 'request_failed') return reason.trim() !== '' ? reason : translate('common.unknownReason');
  return translate(HEADLINES[kind], status == null ? undefined : { status });
}

export interface ParsedError {
  code: ErrorCode | null;
  /** In the page's language where the text is the program's own. */
  text: string;
  /** As the program wrote it, for the rules that read failure texts. */
  english: string;
}

export interface Classification {
  code: FailureKind;
  message: string;
  detail: string;
  action: ErrorAction;
}

const KNOWN = new Set<string>(ERROR_CODES);

function textOf(error: unknown): string {
  if (error instanceof Error && error.message !== '') return error.message;
  if (error !== null && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return String(error);
}

// What each browser engine says when nothing answered a fetch at all.
const BROWSER_FETCH_FAILURES = new Set(['Failed to fetch', 'NetworkError when attempting to fetch resource.', 'Load failed']);

export function parseErrorString(error: unknown): ParsedError {
  if (error instanceof TypeError && BROWSER_FETCH_FAILURES.has(error.message)) return { code: null, text: translate('err.noAnswer'), english: error.message };
  if (error instanceof TextError)
    return { code: error.code !== null && KNOWN.has(error.code) ? (error.code as ErrorCode) : null, text: error.shownText(errorText), english: error.englishText() };
  const whole = textOf(error);
  if (!whole.startsWith(PREFIX)) return { code: null, text: nativeFailureText(whole), english: whole };
  const colon = whole.indexOf(':', PREFIX.length);
  if (colon < 0) return { code: null, text: whole, english: whole };
  const code = whole.slice(PREFIX.length, colon);
  const text = whole.slice(colon + 1);
  return { code: KNOWN.has(code) ? (code as ErrorCode) : null, text: nativeFailureText(text), english: text };
}

/** The whole failure text, code prefix included, as the error classifiers read it. */
export const rawErrorText = (error: unknown): string => textOf(error);

export function errorText(error: unknown): string {
  return parseErrorString(error).text;
}

const STATUS_AFTER_WORD = /\b(?:http|status(?:\s+code)?)\b\s*[:=]?\s*(\d{3})\b/i;
const STATUS_IN_PARENS = /\((\d{3})\)/;

/** The HTTP status a text names, or null; numbers outside 100-599 are not statuses. */
export function statusFromText(text: string): number | null {
  const match = STATUS_AFTER_WORD.exec(text) ?? STATUS_IN_PARENS.exec(text);
  if (!match) return null;
  const status = Number(match[1]);
  return status >= 100 && status <= 599 ? status : null;
}

const NETWORK_WORDS = [
  'failed to fetch',
  'networkerror',
  'error sending request',
  'econnrefused',
  'enotfound',
  'dns',
  'connection refused',
  'unreachable',
  'websocket 连接失败',
];

const containsAny = (text: string, words: readonly string[]) => {
  const lower = text.toLowerCase();
  return words.some((word) => lower.includes(word));
};

export const isNetworkFailureText = (text: string) => containsAny(text, NETWORK_WORDS);
export const isTimeoutText = (text: string) => containsAny(text, ['timeout', 'timed out', '超时']);

function result(code: FailureKind, detail: string, action: ErrorAction, status?: number | null): Classification {
  const message = failureHeadline(code, status, detail);
  // Told by its own words, it has no detail beyond them.
  return { code, message, detail: code === 'request_failed' ? '' : detail, action };
}

export function classifyServerError(error: unknown, addressIsCustom: boolean): Classification {
  const { code, text, english } = parseErrorString(error);
  const status = statusFromText(english);
  const resetOrRetry: ErrorAction = addressIsCustom ? 'reset_url' : 'retry';
  if (isRefusedAddressText(english)) return result('address_refused', text, resetOrRetry);
  if (isMalformedAddressText(english)) return result('address_malformed', text, resetOrRetry);
  if (code === 'server_timeout' || isTimeoutText(english)) return result('server_timeout', text, 'retry');
  if (code === 'server_unreachable' || isNetworkFailureText(english))
    return result('server_unreachable', text, resetOrRetry);
  if (code === 'server_forbidden' || status === 401 || status === 403)
    return result('server_forbidden', text, 'retry', status ?? 403);
  if (code === 'server_not_vokra' || status === 404)
    return result('server_not_vokra', text, resetOrRetry);
  if (code === 'server_internal' || (status !== null && status >= 500))
    return result('server_internal', text, 'retry', status ?? 500);
  return result('connect_failed', text, resetOrRetry);
}

// The local engine's failures by the native failure they are. A load that
// failed on the file itself (missing, damaged, cut short, an architecture
// this engine cannot run) is the model's fault; any other failure of a
// load, a session or a run (memory, a backend) is the engine's.
const LOCAL_KEYS = new Set(['nativeFailure.loadModelFailed', 'nativeFailure.createSessionFailed', 'nativeFailure.inferenceFailed', 'nativeFailure.vadFailed']);
const MODEL_FILE_KEYS = new Set(['nativeFailure.engineStatus3', 'nativeFailure.engineStatus4', 'nativeFailure.engineStatus5', 'nativeFailure.engineStatus6', 'nativeFailure.engineStatus10']);

function localFailureKind(english: string): FailureKind | null {
  const keys = failureKeys(nativeFailureOf(english));
  if (!keys.some((key) => LOCAL_KEYS.has(key))) return null;
  return keys.includes('nativeFailure.loadModelFailed') && keys.some((key) => MODEL_FILE_KEYS.has(key)) ? 'local_model_unusable' : 'local_engine_failed';
}

// Refused before anything was sent: there is no key to reject.
const MISSING_KEY = /missing (?:the )?API Key/i;
const BAD_KEY = /invalid.*(?:key|token)|unauthorized|认证失败|鉴权/is;
const BALANCE_WORDS = ['payment required', 'insufficient balance', 'in balance', 'insufficient_quota', '余额不足'];
const RATE_LIMIT = /rate.?limit|quota|欠费|余额/is;
const NO_MODEL = /model.*not.*(?:found|exist)/is;

export function classifyProviderError(error: unknown): Classification {
  const { code, text, english } = parseErrorString(error);
  const status = statusFromText(english);
  // Said before the network rules: nothing went out, so no network is to blame.
  if (isRefusedAddressText(english)) return result('address_refused', text, 'none');
  if (isMalformedAddressText(english)) return result('address_malformed', text, 'none');
  // The local engine's own failures, known by their words: a file that is
  // no model (or names a missing one) must not read as a model the
  // provider lacks, nor as a connection.
  const local = localFailureKind(english);
  if (local) return result(local, text, 'none');
  if (code === 'provider_timeout' || isTimeoutText(english)) return result('provider_timeout', text, 'retry');
  if (code === 'provider_unreachable' || isNetworkFailureText(english))
    return result('provider_unreachable', text, 'retry');
  if (isMissingKeyText(english) || MISSING_KEY.test(english)) return result('provider_missing_key', text, 'check_key');
  if (code === 'provider_bad_key' || status === 401 || BAD_KEY.test(english))
    return result('provider_bad_key', text, 'check_key');
  if (code === 'provider_insufficient_balance' || status === 402 || containsAny(english, BALANCE_WORDS))
    return result('provider_insufficient_balance', text, 'check_key');
  if (code === 'provider_rate_limit' || status === 429 || RATE_LIMIT.test(english))
    return result('provider_rate_limit', text, 'retry');
  if (code === 'provider_forbidden' || status === 403)
    return result('provider_forbidden', text, 'switch_source');
  if (code === 'provider_no_model' || status === 404 || NO_MODEL.test(english))
    return result('provider_no_model', text, 'retry');
  // Nothing says the connection failed: the service (or the engine) answered
  // with a failure of its own, which the detail tells.
  return result('request_failed', text, 'retry');
}

export function classifyDownloadError(error: unknown): Classification {
  const { code, text, english } = parseErrorString(error);
  if (code === 'download_busy') return result('download_busy', text, 'retry');
  if (code === 'download_source_mismatch')
    return result('download_source_mismatch', text, 'switch_source');
  if (code === 'download_network' || isTimeoutText(english) || isNetworkFailureText(english))
    return result('download_network', text, 'switch_source');
  if (code === 'download_no_space' || containsAny(english, ['no space', '磁盘', 'disk full', 'not enough space']))
    return result('download_no_space', text, 'none');
  if (code === 'download_permission' || containsAny(english, ['permission', 'denied', 'access is denied', '拒绝访问']))
    return result('download_permission', text, 'none');
  // No digest is known for a file: every source fails the same way, so the
  // only way on is a manual download.
  if (/no sha-256 digest is known/i.test(english)) return result('download_no_digest', text, 'none');
  if (code === 'download_checksum' || containsAny(english, ['checksum', 'sha256', '校验']))
    return result('download_checksum', text, 'switch_source');
  return result('download_failed', text, 'switch_source');
}

export const CONNECTION_LOST_ERROR = 'vokra_error:server_unreachable:websocket disconnected mid-session';

export type FailureReasonCode =
  | 'no_transcript'
  | 'empty_after_processing'
  | 'provider_timeout'
  | 'provider_unreachable'
  | 'provider_bad_key'
  | 'provider_missing_key'
  | 'provider_forbidden'
  | 'provider_rate_limit'
  | 'provider_no_model'
  | 'local_model_unusable'
  | 'local_engine_failed'
  | 'provider_failed'
  | 'processing_timeout'
  | 'connection_lost';

// The kinds a failed dictation keeps as its reason; they are told by their headline.
const KEPT_KINDS = new Set<FailureKind>([
  'provider_timeout',
  'provider_unreachable',
  'provider_bad_key',
  'provider_missing_key',
  'provider_forbidden',
  'provider_rate_limit',
  'provider_no_model',
  'local_model_unusable',
  'local_engine_failed',
]);

export function failureReasonCodeFor(error: unknown): FailureReasonCode {
  if (textOf(error) === CONNECTION_LOST_ERROR) return 'connection_lost';
  const { code } = classifyProviderError(error);
  return KEPT_KINDS.has(code) ? (code as FailureReasonCode) : 'provider_failed';
}

// Reasons the recorder judges itself; the others are the kinds above.
const RUN_REASON_KEYS: Record<string, string> = {
  no_transcript: 'recorder.noTranscript',
  empty_after_processing: 'recorder.emptyAfterProcessing',
  provider_failed: 'record.providerFailed',
  processing_timeout: 'recorder.processingTimeout',
  connection_lost: 'recorder.connectionLost',
};

export function failureReasonText(record: { failReasonCode?: unknown; failReason?: unknown }): string {
  const code = record.failReasonCode;
  if (typeof code === 'string' && Object.hasOwn(RUN_REASON_KEYS, code)) return translate(RUN_REASON_KEYS[code]);
  if (typeof code === 'string' && KEPT_KINDS.has(code as FailureKind)) return failureHeadline(code as FailureKind);
  return typeof record.failReason === 'string' ? record.failReason : '';
}

/**
 * The heading of a record that holds no text, by the cause it stored: only a
 * run that heard nothing (or says no cause) is "No speech detected".
 */
export function emptyRecordHeadingKey(record: { failReasonCode?: unknown }): string {
  switch (record.failReasonCode) {
    case undefined:
    case null:
    case '':
    case 'no_transcript':
      return 'record.noSpeech';
    case 'connection_lost':
      return 'recorder.connectionLostTitle';
    case 'empty_after_processing':
      return 'recorder.emptyAfterProcessingTitle';
    case 'processing_timeout':
      return 'recorder.processingTimeoutTitle';
    default:
      return 'recorder.recognitionFailedTitle';
  }
}
