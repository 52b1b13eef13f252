// Records shared by the recorder, its providers and the insertion step.

import type { SelectionEditAiConfig } from '../cleanup/textContext';
import type { StopPolicy } from './cleanupSeam';

export type WorkMode = 'server' | 'cloud_api' | 'local';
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

export interface FinalResult {
  asrText: string;
  llmText: string;
  asrMs: number;
  llmMs: number;
  durationSec: number;
  asrEngine?: string;
  asrModel?: string;
  contextApplied?: boolean;
  aiSource?: string;
  aiStatus?: string;
  aiProvider?: string;
  aiModel?: string;
}

export type ConnectionStatus = 'connecting' | 'connected' | 'error' | 'disconnected';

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
}
