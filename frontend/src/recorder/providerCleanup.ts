// What the cloud and local paths share once they hold a transcript: the
// clean-up decision for the run, the client's own clean-up (or none for a
// model that cleans up itself), and the fields of the final result.

import { policyFromSnapshot, reportCleanupOutcome, runCustomCleanup, type CleanupOperationContext, type CleanupResult } from '../cleanup/policy';
import { readTextContext } from '../cleanup/textContext';
import type { FinalResult, RunStartOptions, WorkMode } from './types';

export const SAMPLE_RATE = 16_000;
/** Recordings shorter than this are not worth a request. */
export const MIN_PROCESS_SEC = 0.3;

export const pcmDurationSec = (bytes: number) => bytes / 2 / SAMPLE_RATE;

export interface TranscriptCleanup {
  mode: Exclude<WorkMode, 'server'>;
  runId: number;
  options: RunStartOptions;
  asrText: string;
  durationSec: number;
  /** The recogniser cleaned up itself (an omni model). */
  integrated?: boolean;
  isCurrent: () => boolean;
}

/** The clean-up fields of the final result; undefined when the run went stale meanwhile. */
export async function cleanUpTranscript(input: TranscriptCleanup): Promise<Partial<FinalResult> | undefined> {
  const { mode, runId, options, asrText } = input;
  const policy = policyFromSnapshot(options.aiConfig, mode, input.durationSec, input.integrated === true);
  const operation: CleanupOperationContext = {
    operationId: options.operationId || `${mode === 'cloud_api' ? 'cloud' : 'local'}-${runId}`,
    trigger: options.source === 'history_reprocess' ? 'history_reprocess' : 'live',
  };
  const textContext = readTextContext(options.textContext).usable;
  if (asrText.trim() === '') {
    const outcome = reportCleanupOutcome(operation, policy, { asrTextEmpty: true });
    return { llmText: '', llmMs: 0, aiSource: outcome.source, aiStatus: outcome.status };
  }
  if (policy.route === 'integrated_asr') {
    const outcome = reportCleanupOutcome(operation, policy, {});
    const out: Partial<FinalResult> = {
      llmText: textContext?.selectedText || asrText, llmMs: 0, aiSource: outcome.source, aiStatus: outcome.status,
    };
    if (textContext) out.contextApplied = false;
    return out;
  }
  const result = await runCustomCleanup({
    asrText,
    startOptions: { systemPrompt: options.systemPrompt, textContext, selectionAiConfig: options.selectionAiConfig ?? null },
    policy,
    outcomeContext: operation,
    logSource: mode,
    isCurrent: input.isCurrent,
  });
  return result && cleanupFinalFields(result);
}

/** The fields of the final result a client clean-up fills in, whichever path ran it. */
export function cleanupFinalFields(result: CleanupResult): Partial<FinalResult> {
  const out: Partial<FinalResult> = { llmText: result.llmText, llmMs: result.llmMs, aiSource: result.aiSource, aiStatus: result.aiStatus };
  if (result.contextApplied !== undefined) out.contextApplied = result.contextApplied;
  if (result.aiProvider) out.aiProvider = result.aiProvider;
  if (result.aiModel) out.aiModel = result.aiModel;
  return out;
}
