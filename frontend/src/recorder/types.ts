// Records shared by the recorder, its providers and the insertion step.

import type { SelectionEditAiConfig } from '../cleanup/textContext';
import type { ConnectionStatus } from '../config/companionHealth';
import type { WorkMode } from '../config/speechCatalogue';
import type { FinalResult } from '../insertion/finalResult';

export type { ConnectionStatus, FinalResult, WorkMode };

export type ServerAiSource = 'managed' | 'custom';

export interface RunAiConfig {
  workMode: WorkMode;
  aiEnabled: boolean;
  aiMinDurationSec: number;
  serverAiSource: ServerAiSource;
  selectionAiOverride?: boolean;
}

export interface TextContextInput {
  source?: string;
  textBefore?: string;
  selectedText?: string;
  textAfter?: string;
  selectionTruncated?: boolean;
}

export interface RunStartOptions {
  runId: number;
  operationId: string;
  aiConfig: RunAiConfig;
  systemPrompt?: string;
  disableAi: boolean;
  aiMinDurationSec: number;
  clientMeta: Record<string, unknown> | null;
  appContext: Record<string, unknown> | null;
  textContext: TextContextInput | null;
  hotwords?: string[];
  language?: string;
  streamingDisplay: boolean;
  source?: string;
  /** The selection edit's own AI service, when the user chose one. */
  selectionAiConfig?: SelectionEditAiConfig;
}

export interface LevelSummary {
  avgRms: number;
  peakRms: number;
  peakAmplitude: number;
  silenceRatio: number;
  totalFrames: number;
}

/** The clean-up decision at stop, once the recording's length is known. */
export interface StopPolicy {
  /** What the stop message tells the companion server. */
  disableAi: boolean;
  /** A clean-up will happen somewhere (the thinking state says so). */
  allowCall: boolean;
  /** Why not, when `allowCall` is false: "ai_off", "integrated_asr" or "duration_below_min". */
  reason?: string;
  /** The clean-up module's own record of the decision, handed back with the final. */
  policy?: unknown;
  /** The clean-up is the companion server's, and it has said it cannot do any. */
  cleanupUnavailable?: boolean;
}

export interface StopOptions {
  pttHoldMs?: number;
  disableAi?: boolean;
  /** The clean-up decision made at this stop, handed back with the final. */
  aiPolicy?: StopPolicy;
  audioStats?: LevelSummary | null;
}

export interface AsrEvent {
  text: string;
  asrMs: number;
  durationSec: number;
  aiSource?: string;
  aiStatus?: string;
}

export interface ProviderCallbacks {
  onStateChange?(status: ConnectionStatus): void;
  onReady?(info: { connectionId?: string; asr?: unknown; llm?: unknown }): void;
  onPartialASR?(text: string): void;
  onASR?(event: AsrEvent): void;
  onFinal?(result: FinalResult): void;
  onDone?(): void;
  onError?(message: string): void;
}

/** What the recorder needs of a recognition path. */
export interface TranscriptionProvider {
  readonly mode: WorkMode;
  connect(callbacks: ProviderCallbacks): Promise<void>;
  start(options: RunStartOptions): boolean | Promise<boolean>;
  sendAudio(chunk: Uint8Array): void;
  stop(options: StopOptions): boolean | Promise<boolean>;
  cancel(): void;
  disconnect(): void;
  isReady(): boolean;
  /** The dictionary key of what a press says while the provider is not ready, where the mode knows better than its default. */
  notReadyReason?(): string;
}
