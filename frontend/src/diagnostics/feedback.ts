// Feedback from the Home page to the companion server: the text, optionally
// the newest dictation, and a description of the set-up. Lengths count
// characters as the server does (code points), so both refuse the same texts.

import { getClientRuntimeInfo, historyList } from '../bridge/commands';
import { getSetting } from '../bridge/settings';
import { getBackendBaseUrl } from '../config/runtimeConfig';
import { fetchWithin, REQUEST_TIMEOUT_MS } from '../config/timedFetch';
import { getActivePreset } from '../cleanup/presets';
import { emptyRecordHeadingKey, failureReasonText } from '../errors/errorCodes';

export const FEEDBACK_MIN_CHARS = 2;
export const FEEDBACK_MAX_CHARS = 1000;
const PREVIEW_CHARS = 200;
const FIELD_CHARS = 5000;

type Row = Record<string, unknown>;

const chars = (text: string) => [...text].length;
const cut = (text: string, n: number) => [...text].slice(0, n).join('');
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const number = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The error key for a text that may not be sent, or null. */
export function feedbackTextError(raw: string): string | null {
  const trimmed = raw.trim();
  if (chars(trimmed) < FEEDBACK_MIN_CHARS) return 'feedback.tooShort';
  if (chars(trimmed) > FEEDBACK_MAX_CHARS) return 'feedback.tooLong';
  return null;
}

export type TranscriptPreview = { text: string } | { headingKey: string; reason: string } | null;

/**
 * What the form shows of the newest record: null without one, its text, or
 * for one without text the heading the history gives it (a failed run is
 * told as failed, with its reason, never as silence).
 */
export function transcriptPreview(record: Row | null): TranscriptPreview {
  if (!record) return null;
  const body = text(record.llmText) || text(record.asrText);
  if (record.isEmpty === true || body === '') {
    const headingKey = emptyRecordHeadingKey(record);
    // Silence needs no reason; a failure is told with the one it stored.
    return { headingKey, reason: headingKey === 'record.noSpeech' ? '' : cut(failureReasonText(record), PREVIEW_CHARS) };
  }
  return { text: cut(body, PREVIEW_CHARS) };
}

/** The newest record as the server reads it; empty, zero and false fields are left out. */
export function transcriptPayload(record: Row): Row {
  const fields: Row = {
    asr_text: cut(text(record.asrText), FIELD_CHARS),
    ai_text: cut(text(record.llmText), FIELD_CHARS),
    duration_sec: number(record.durationSec),
    app_name: record.appName,
    app_id: record.appId,
    window_title: record.windowTitle,
    process_name: record.processName,
    window_class: record.windowClass,
    asr_ms: record.asrMs,
    llm_ms: record.llmMs,
    audio_duration_sec: record.audioDurationSec,
    char_count: record.charCount,
    is_empty: record.isEmpty,
    asr_provider: record.asrProvider,
    ai_provider: record.aiProvider,
    ai_model: record.aiModel,
    prompt_summary: record.promptSummary,
    auto_applied_hotwords: Array.isArray(record.autoAppliedHotwords) && record.autoAppliedHotwords.length > 0 ? record.autoAppliedHotwords : undefined,
    record_timestamp: record.timestamp,
  };
  return Object.fromEntries(
    Object.entries(fields).filter(([, v]) => v !== undefined && v !== null && v !== '' && v !== 0 && v !== false),
  );
}

export async function newestRecord(): Promise<Row | null> {
  const [record] = await historyList({ limit: 1, offset: 0 });
  return record && typeof record === 'object' ? (record as Row) : null;
}

async function setupContext(runtime: Row): Promise<Row> {
  const read = (key: string, fallback: unknown) => getSetting<unknown>(key, fallback).catch(() => fallback);
  const workMode = text(await read('workMode', 'server')) || 'server';
  let asrProvider = 'server';
  let asrModel = '';
  if (workMode === 'cloud_api') {
    asrProvider = text(await read('cloudAsr.provider', ''));
    asrModel = asrProvider ? text(await read(`cloudAsr.${asrProvider}.model`, '')) : '';
  } else if (workMode === 'local') {
    asrProvider = 'local';
    asrModel = text(await read('localAsr.model', ''));
  }
  const preset = await getActivePreset().catch(() => null);
  return {
    work_mode: workMode,
    asr_provider: asrProvider,
    asr_model: asrModel,
    ai_enabled: (await read('aiEnabled', true)) !== false,
    ai_provider: text(await read('cloudAi.provider', '')),
    ai_model: text(await read('cloudAi.model', '')),
    ai_preset_name: preset?.name ?? '',
    ai_system_prompt: cut(preset?.systemPrompt ?? '', FIELD_CHARS),
    ai_prompt_append: cut(text(await read('aiPromptAppend', '')), FIELD_CHARS),
    platform: text(runtime.platform),
    os_version: text(runtime.osVersion),
    system_locale: text(runtime.systemLocale),
    cpu_cores: number(runtime.cpuCores),
    memory_mb: number(runtime.memoryMb),
  };
}

export type FeedbackResult = { ok: true } | { ok: false; errorKey: string; params?: Record<string, string | number> };

/** Checks, describes and posts one feedback; every failure is a message for the form. */
export async function sendFeedback(raw: string, includeTranscript: boolean, now: () => Date = () => new Date()): Promise<FeedbackResult> {
  const invalid = feedbackTextError(raw);
  if (invalid) return { ok: false, errorKey: invalid };
  let body: string;
  try {
    const runtime = ((await getClientRuntimeInfo().catch(() => null)) ?? {}) as Row;
    const record = includeTranscript ? await newestRecord().catch(() => null) : null;
    body = JSON.stringify({
      machine_id: text(runtime.deviceId),
      app_version: text(runtime.clientVersion),
      timestamp: now().toISOString(),
      feedback_text: raw.trim(),
      transcript: record ? transcriptPayload(record) : null,
      context: await setupContext(runtime),
    });
  } catch {
    return { ok: false, errorKey: 'feedback.networkError' };
  }
  try {
    const response = await fetchWithin(
      `${getBackendBaseUrl()}/api/feedback`,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body },
      REQUEST_TIMEOUT_MS,
      async (r) => r,
    );
    if (response.status === 429) return { ok: false, errorKey: 'feedback.tooFrequent' };
    if (!response.ok) return { ok: false, errorKey: 'feedback.sendFailed', params: { status: response.status } };
    return { ok: true };
  } catch {
    return { ok: false, errorKey: 'feedback.networkError' };
  }
}

/** Where the user follows their feedback after sending. */
export const feedbackStatusUrl = () => `${getBackendBaseUrl()}/feedback.html`;
