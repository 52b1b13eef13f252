// Whether a dictation is cleaned up, by whom, and what came of it. The
// recorder takes a snapshot of the settings at recording start and
// evaluates the policy with the measured duration at stop, so flipping a
// switch mid-recording never changes the running dictation.

import { cloudPolish, getSetting } from '../bridge';
import { addRuntimeEvent } from '../debug/debugLog';
import { isAiConfigComplete } from './providers';
import type { SelectionEditAiConfig, TextContext } from './textContext';

export type WorkMode = 'server' | 'cloud_api' | 'local' | (string & {});
export type ServerAiSource = 'managed' | 'custom';
export type CleanupRoute = 'none' | 'integrated_asr' | 'managed' | 'custom';
export type PolicyReason = 'ai_off' | 'integrated_asr' | 'duration_below_min';

export interface CleanupPolicy {
  aiEnabled: boolean;
  workMode: string;
  audioMs: number;
  minAudioMs: number;
  route: CleanupRoute;
  allowCall: boolean;
  reason?: PolicyReason;
}

export interface RunAiConfig {
  workMode?: string;
  aiEnabled?: boolean;
  aiMinDurationSec?: number;
  serverAiSource?: ServerAiSource;
  selectionAiOverride?: boolean;
}

export const CUSTOM_AI_TIMEOUT_MS = 8000;

const toMs = (seconds: unknown) =>
  typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds * 1000) : 0;

export const readServerAiSource = (value: unknown): ServerAiSource => (value === 'custom' ? 'custom' : 'managed');

export function resolveCleanupPolicy(
  aiEnabled: boolean,
  workMode: string,
  durationSec: number | undefined,
  aiMinDurationSec: number | undefined,
  integratedAsr: boolean,
  selectionAiOverride: boolean,
  serverAiSource: string,
): CleanupPolicy {
  const audioMs = toMs(durationSec);
  const minAudioMs = toMs(aiMinDurationSec);
  const base = { aiEnabled, workMode, audioMs, minAudioMs };
  if (!aiEnabled) return { ...base, route: 'none', allowCall: false, reason: 'ai_off' };
  const integrated = integratedAsr && !selectionAiOverride;
  const route: CleanupRoute = integrated
    ? 'integrated_asr'
    : !selectionAiOverride && workMode === 'server' && readServerAiSource(serverAiSource) === 'managed'
      ? 'managed'
      : 'custom';
  if (integrated) return { ...base, route, allowCall: false, reason: 'integrated_asr' };
  // A missing duration reads as 0, which is too short for any minimum.
  if (minAudioMs > 0 && audioMs < minAudioMs) return { ...base, route, allowCall: false, reason: 'duration_below_min' };
  return { ...base, route, allowCall: true };
}

export function policyFromSnapshot(
  snapshot: RunAiConfig | null | undefined,
  workMode: string,
  durationSec: number | undefined,
  integratedAsr = false,
): CleanupPolicy {
  return resolveCleanupPolicy(
    snapshot?.aiEnabled ?? true,
    snapshot?.workMode ?? workMode,
    durationSec,
    snapshot?.aiMinDurationSec ?? 0,
    integratedAsr,
    snapshot?.selectionAiOverride === true,
    snapshot?.serverAiSource ?? 'managed',
  );
}

export interface CleanupEvidence {
  asrTextEmpty?: boolean;
  serverError?: string;
  serverProvider?: string;
  llmMs?: number;
  model?: string;
  configComplete?: boolean;
  clientFailure?: 'timeout' | 'error';
  clientOutputEmpty?: boolean;
  provider?: string;
}

export type CleanupStatus = 'skipped' | 'applied' | 'failed' | 'unavailable';

export interface CleanupOutcome {
  source: 'none' | 'server' | 'custom';
  status: CleanupStatus;
  reason?: string;
  attempted: boolean;
  llmMs: number;
  provider?: string;
  model?: string;
}

export function classifyCleanupOutcome(policy: CleanupPolicy, evidence: CleanupEvidence): CleanupOutcome {
  const llmMs = typeof evidence.llmMs === 'number' && Number.isFinite(evidence.llmMs) ? evidence.llmMs : 0;
  const skipped = (reason: string): CleanupOutcome => ({ source: 'none', status: 'skipped', reason, attempted: false, llmMs: 0 });
  if (evidence.asrTextEmpty) return skipped('empty_asr');
  if (!policy.allowCall) return skipped(policy.reason ?? 'ai_off');
  if (policy.route === 'managed') {
    if (evidence.serverError) return { source: 'server', status: 'failed', reason: 'call_failed', attempted: true, llmMs, provider: 'server' };
    if (evidence.serverProvider || llmMs > 0) {
      const outcome: CleanupOutcome = { source: 'server', status: 'applied', attempted: true, llmMs, provider: 'server' };
      if (evidence.model) outcome.model = evidence.model;
      return outcome;
    }
    return { source: 'server', status: 'unavailable', reason: 'no_evidence', attempted: false, llmMs: 0, provider: 'server' };
  }
  const custom = (status: CleanupStatus, reason: string | undefined, attempted: boolean): CleanupOutcome => {
    const outcome: CleanupOutcome = { source: 'custom', status, attempted, llmMs: attempted ? llmMs : 0 };
    if (reason) outcome.reason = reason;
    if (evidence.provider) outcome.provider = evidence.provider;
    if (evidence.model) outcome.model = evidence.model;
    return outcome;
  };
  if (evidence.configComplete === false) return custom('unavailable', 'config_incomplete', false);
  if (evidence.clientFailure === 'timeout') return custom('failed', 'call_timeout', true);
  if (evidence.clientFailure === 'error') return custom('failed', 'call_failed', true);
  if (evidence.clientOutputEmpty) return custom('failed', 'empty_output', true);
  return custom('applied', undefined, true);
}

export interface CleanupOperationContext {
  operationId: string;
  trigger: 'live' | 'history_reprocess';
  serverRef?: string;
}

// Bounded: a client left running for weeks must not grow without limit.
const MAX_LOGGED_OPERATIONS = 200;
const loggedOperations: string[] = [];
const loggedSet = new Set<string>();

/** Classifies, and logs the outcome the first time an operation id is seen. */
export function reportCleanupOutcome(
  operation: CleanupOperationContext,
  policy: CleanupPolicy,
  evidence: CleanupEvidence,
): CleanupOutcome {
  const outcome = classifyCleanupOutcome(policy, evidence);
  if (loggedSet.has(operation.operationId)) return outcome;
  if (loggedOperations.length >= MAX_LOGGED_OPERATIONS) loggedSet.delete(loggedOperations.shift() as string);
  loggedOperations.push(operation.operationId);
  loggedSet.add(operation.operationId);
  const detail: Record<string, unknown> = { operationId: operation.operationId, trigger: operation.trigger };
  if (operation.serverRef) detail.serverRef = operation.serverRef;
  Object.assign(detail, {
    workMode: policy.workMode,
    aiEnabled: policy.aiEnabled,
    route: policy.route,
    audioMs: policy.audioMs,
    minAudioMs: policy.minAudioMs,
    status: outcome.status,
  });
  if (outcome.reason) detail.reason = outcome.reason;
  Object.assign(detail, { attempted: outcome.attempted, llmMs: outcome.llmMs });
  if (outcome.provider) detail.provider = outcome.provider;
  if (outcome.model) detail.model = outcome.model;
  addRuntimeEvent('info', 'ai', 'ai.outcome', detail);
  return outcome;
}

/** Forgets which operations were logged (for tests). */
export function resetCleanupOutcomeLog(): void {
  loggedOperations.length = 0;
  loggedSet.clear();
}

/** The parts of the run's start options that the clean-up reads. */
export interface CleanupStartOptions {
  systemPrompt?: string;
  textContext?: TextContext | null;
  selectionAiConfig?: SelectionEditAiConfig | null;
}

export interface CleanupResult {
  llmText: string;
  llmMs: number;
  contextApplied?: boolean;
  aiSource: CleanupOutcome['source'];
  aiStatus: CleanupStatus;
  aiProvider?: string;
  aiModel?: string;
  aiReason?: string;
  aiAttempted: boolean;
}

export interface CustomCleanupInput {
  asrText: string;
  startOptions: CleanupStartOptions;
  policy: CleanupPolicy;
  outcomeContext: CleanupOperationContext;
  logSource: 'server' | 'cloud_api' | 'local' | 'history';
  isCurrent?: () => boolean;
  /** The wait for the model; the constant unless a test shortens it. */
  timeoutMs?: number;
}

export async function readCustomAiConfig(): Promise<SelectionEditAiConfig> {
  const [provider, apiUrl, apiKey, model] = await Promise.all([
    getSetting<string>('cloudAi.provider', 'deepseek'),
    getSetting<string>('cloudAi.apiUrl', ''),
    getSetting<string>('cloudAi.apiKey', ''),
    getSetting<string>('cloudAi.model', ''),
  ]);
  return { provider, apiUrl, apiKey, model };
}

/** The result handed back to the recognition path, from the outcome and the reply. */
export function cleanupResult(outcome: CleanupOutcome, asrText: string, reply: string, textContext?: TextContext | null): CleanupResult {
  const applied = outcome.status === 'applied';
  // A failed selection edit leaves the selection as it was, not the spoken instruction.
  const llmText = applied && reply !== '' ? reply : textContext ? textContext.selectedText || asrText : asrText;
  const result: CleanupResult = {
    llmText,
    llmMs: outcome.llmMs,
    aiSource: outcome.source,
    aiStatus: outcome.status,
    aiAttempted: outcome.attempted,
  };
  if (textContext) result.contextApplied = applied;
  if (outcome.provider) result.aiProvider = outcome.provider;
  if (outcome.model) result.aiModel = outcome.model;
  if (outcome.reason) result.aiReason = outcome.reason;
  return result;
}

const nonEmpty = (value: string) => (value.trim() !== '' ? value : undefined);

/**
 * The client-side clean-up through the user's own model. Resolves to
 * undefined when the run went stale while waiting; never rejects for a
 * failed or slow model (the transcript is used instead).
 */
export async function runCustomCleanup(input: CustomCleanupInput): Promise<CleanupResult | undefined> {
  const { asrText, startOptions, policy, outcomeContext, logSource } = input;
  const isCurrent = input.isCurrent ?? (() => true);
  const textContext = startOptions.textContext ?? null;
  const finish = (evidence: CleanupEvidence, reply = '') =>
    cleanupResult(reportCleanupOutcome(outcomeContext, policy, evidence), asrText, reply, textContext);

  if (asrText.trim() === '') return finish({ asrTextEmpty: true });
  if (!policy.allowCall) return finish({});
  const config = startOptions.selectionAiConfig ?? (await readCustomAiConfig());
  if (!isCurrent()) return undefined;
  const named = { provider: nonEmpty(config.provider), model: nonEmpty(config.model) };
  if (!isAiConfigComplete(config)) return finish({ configComplete: false, ...named });

  addRuntimeEvent('info', 'ai', 'ai.request', {
    logSource,
    route: policy.route,
    provider: config.provider,
    model: config.model,
    asrChars: asrText.length,
  });
  const limit = input.timeoutMs ?? CUSTOM_AI_TIMEOUT_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Custom AI timed out after ${limit}ms`)), limit);
  });
  try {
    const answer = await Promise.race([
      cloudPolish({
        text: asrText,
        ai_config: { provider: config.provider, api_url: config.apiUrl, api_key: config.apiKey, model: config.model },
        system_prompt: startOptions.systemPrompt ? startOptions.systemPrompt : null,
        text_context: textContext ? { ...textContext } : null,
      }),
      timeout,
    ]);
    if (!isCurrent()) return undefined;
    const text = typeof answer?.text === 'string' ? answer.text : '';
    const elapsed = typeof answer?.elapsed_ms === 'number' ? answer.elapsed_ms : 0;
    // The input given back is no edit: counted as applied, a selection edit
    // would paste the spoken instruction over the user's selection.
    const unusable = text === '' || (typeof answer?.fallback === 'string' && answer.fallback !== '');
    return finish({ llmMs: elapsed, ...named, clientOutputEmpty: unusable }, unusable ? '' : text);
  } catch (error) {
    if (!isCurrent()) return undefined;
    const message = error instanceof Error ? error.message : String(error);
    addRuntimeEvent('warn', logSource, 'Custom AI cleanup failed; using raw ASR text', {
      error: message,
      provider: config.provider,
      model: config.model,
    });
    return finish({ clientFailure: message.includes('timed out') ? 'timeout' : 'error', ...named });
  } finally {
    clearTimeout(timer);
  }
}
