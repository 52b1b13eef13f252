// The narrow seam to clean-up and post-processing, which live in their own
// module. Until those functions are wired in, a run keeps the companion
// server's own clean-up and its text goes out unchanged.

import type { FinalResult, RunStartOptions, WorkMode } from './types';

export interface ServerCleanupEvidence {
  asrTextEmpty: boolean;
  serverError?: string;
  serverProvider?: string;
  llmMs: number;
  disableAi: boolean;
}

export interface CleanupOutcomeFields {
  aiSource: string;
  aiStatus: string;
  aiProvider?: string;
}

export interface CleanupServices {
  /** The system prompt for a run, or null to leave it to the server. */
  resolveSystemPrompt(context: { appContext: Record<string, unknown> | null }): string | null;
  /** The clean-up outcome of a final the server cleaned up (or was told not to). */
  classifyServerOutcome(evidence: ServerCleanupEvidence): CleanupOutcomeFields;
  /** The client's own clean-up of a transcript, when the user chose their own language model. */
  runCustomCleanup: ((asrText: string, options: RunStartOptions) => Promise<Partial<FinalResult>>) | null;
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

let services: CleanupServices = {
  resolveSystemPrompt: () => null,
  classifyServerOutcome: classifyFromEvidence,
  runCustomCleanup: null,
  postProcessText: async (text) => text,
};

export function cleanupServices(): CleanupServices {
  return services;
}

/** Swaps in the clean-up module's functions (and lets tests script them). */
export function setCleanupServices(next: Partial<CleanupServices>): void {
  services = { ...services, ...next };
}
