// The narrow seam to clean-up and post-processing, which live in their own
// module and keep a runtime copy of their settings. Without them plugged in
// a run keeps the companion server's own clean-up and its text goes out
// unchanged.

import type { FinalResult, RunAiConfig, RunStartOptions, StopPolicy, WorkMode } from './types';
import type { TextContext } from '../cleanup/textContext';

export interface ServerCleanupEvidence {
  asrTextEmpty: boolean;
  serverError?: string;
  serverProvider?: string;
  llmMs: number;
  disableAi: boolean;
  /** The decision made at stop, when there was one. */
  stopPolicy?: StopPolicy;
}

/** What the recognition path knows of the run when the client cleans up. */
export interface CustomCleanupRun {
  stopPolicy?: StopPolicy;
  /** The recording's length as the recogniser reported it, for a run without a stop decision. */
  durationSec: number;
  isCurrent?: () => boolean;
}

export interface CleanupOutcomeFields {
  aiSource: string;
  aiStatus: string;
  aiProvider?: string;
}

/** The prompt a run resolved at its start, and what history keeps of it. */
export interface PromptRouting {
  systemPrompt: string;
  appId?: string;
  appName?: string;
  presetId?: string;
  presetName?: string;
  promptRuleId?: string;
  summary: string;
}

export interface CleanupServices {
  /** Re-reads the clean-up settings; answers the effective hotword list. */
  refreshRuntime(): Promise<{ hotwords: string[] }>;
  /** The prompt for a run from its application and its usable text context, or null to leave it to the server. */
  resolvePrompt(context: { appContext: Record<string, unknown> | null; textContext: TextContext | null }): PromptRouting | null;
  /** Whether this recording may be cleaned up, decided once at stop. */
  stopPolicy(aiConfig: RunAiConfig | null, audioSec: number): StopPolicy;
  /** The clean-up outcome of a final the server cleaned up (or was told not to). */
  classifyServerOutcome(evidence: ServerCleanupEvidence): CleanupOutcomeFields;
  /** The client's own clean-up of a transcript, when the user chose their own language model. */
  runCustomCleanup: ((asrText: string, options: RunStartOptions, run: CustomCleanupRun) => Promise<Partial<FinalResult>>) | null;
  /** Adds a dictation to the user statistics prompt routing reads; answers the new totals. */
  recordSessionStats(appId: string, length: number): Promise<{ totalWords: number; totalSessions: number }>;
  /** Text post-processing; `raw` says the text is the recogniser's own. */
  postProcessText(text: string, raw: boolean, mode: WorkMode): Promise<string>;
}

/** What the server's own evidence says, without the clean-up module's classifier. */
function classifyFromEvidence(e: ServerCleanupEvidence): CleanupOutcomeFields {
  if (e.disableAi || e.asrTextEmpty) return { aiSource: 'none', aiStatus: 'skipped' };
  if (e.serverError) return { aiSource: 'server', aiStatus: 'failed', aiProvider: 'server' };
  if (e.serverProvider || e.llmMs > 0) return { aiSource: 'server', aiStatus: 'applied', aiProvider: 'server' };
  return { aiSource: 'none', aiStatus: 'unavailable' };
}

function stopPolicyFromConfig(ai: RunAiConfig | null, audioSec: number): StopPolicy {
  if (!ai?.aiEnabled) return { disableAi: true, allowCall: false, reason: 'ai_off' };
  if (audioSec < ai.aiMinDurationSec) return { disableAi: true, allowCall: false, reason: 'duration_below_min' };
  return { disableAi: false, allowCall: true };
}

let services: CleanupServices = {
  stopPolicy: stopPolicyFromConfig,
  refreshRuntime: async () => ({ hotwords: [] }),
  resolvePrompt: () => null,
  classifyServerOutcome: classifyFromEvidence,
  runCustomCleanup: null,
  recordSessionStats: async () => ({ totalWords: 0, totalSessions: 0 }),
  postProcessText: async (text) => text,
};

export function cleanupServices(): CleanupServices {
  return services;
}

/** Swaps in the clean-up module's functions (and lets tests script them). */
export function setCleanupServices(next: Partial<CleanupServices>): void {
  services = { ...services, ...next };
}
