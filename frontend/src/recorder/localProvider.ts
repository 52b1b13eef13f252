// Work mode "local": the native speech engine transcribes the whole
// recording after the stop. Ready only when the chosen model is on disk.

import { localTranscribeRaw, preloadLocalModel } from '../bridge/commands';
import { getSetting } from '../bridge/settings';
import { concatBytes } from '../bridge/framing';
import { addRuntimeEvent } from '../debug/debugLog';
import { isLocalModelDownloaded, noteLocalModelLoad } from '../config/speechCatalogue';
import { classifyProviderError, errorText, rawErrorText } from '../errors/errorCodes';
import { cleanUpTranscript, MIN_PROCESS_SEC, pcmDurationSec } from './providerCleanup';
import type { ProviderCallbacks, RunStartOptions, StopOptions, TranscriptionProvider } from './types';

const log = (level: 'info' | 'warn' | 'error', message: string, detail?: unknown) => addRuntimeEvent(level, 'local', message, detail);

export class LocalProvider implements TranscriptionProvider {
  readonly mode = 'local' as const;
  private callbacks: ProviderCallbacks = {};
  private pcmBuffers: Uint8Array[] = [];
  private sessionActive = false;
  private startOpts: RunStartOptions | null = null;
  private ready = false;
  private activeRunId = 0;
  private preloadError: unknown = null;

  isReady(): boolean {
    return this.ready;
  }

  async connect(callbacks: ProviderCallbacks): Promise<void> {
    this.callbacks = callbacks;
    this.ready = true;
    this.preloadError = null;
    callbacks.onStateChange?.('connected');
    const notReady = (message: string, detail?: unknown) => {
      log('warn', message, detail);
      callbacks.onReady?.({ asr: false, llm: false });
      this.ready = false;
      log('info', 'Provider connected but is unavailable; marked not ready');
    };
    const modelId = (await getSetting<string>('localAsr.modelId', 'sensevoice-small-gguf')).trim();
    if (modelId === '') return notReady('No local model selected; provider is not ready');
    let downloaded: boolean;
    try {
      downloaded = await isLocalModelDownloaded(modelId);
    } catch {
      return notReady('Could not read local model list; provider is not ready');
    }
    if (!downloaded) return notReady('Selected local model is not downloaded; provider is not ready', { modelId });
    try {
      await preloadLocalModel(
        modelId,
        await getSetting<string>('localAsr.accelerator', 'auto'),
        await getSetting<string>('localAsr.gpuDevice', ''),
      );
    } catch (error) {
      // A model the engine cannot load fails every dictation the same way:
      // the press says so before the user speaks. The next press tries again.
      this.preloadError = error;
      noteLocalModelLoad(modelId, error);
      return notReady('Local model preload failed; provider is not ready', { modelId, error: errorText(error) });
    }
    this.preloadError = null;
    noteLocalModelLoad(modelId, null);
    callbacks.onReady?.({ asr: true, llm: false });
  }

  /** Why a press cannot dictate, in the words the failure is told by elsewhere. */
  notReadyReason(): string {
    return this.preloadError === null ? '' : classifyProviderError(this.preloadError).message;
  }

  start(options: RunStartOptions): boolean {
    if (!this.ready) {
      log('error', 'Start failed: provider is not ready');
      return false;
    }
    this.pcmBuffers = [];
    this.sessionActive = true;
    this.startOpts = options;
    this.activeRunId = options.runId;
    return true;
  }

  sendAudio(chunk: Uint8Array): void {
    if (this.sessionActive) this.pcmBuffers.push(chunk.slice());
  }

  stop(_options: StopOptions): boolean {
    if (!this.sessionActive || !this.startOpts) return false;
    this.sessionActive = false;
    void this.process(this.activeRunId, this.startOpts);
    return true;
  }

  cancel(): void {
    this.activeRunId = 0;
    this.sessionActive = false;
    this.pcmBuffers = [];
    this.startOpts = null;
  }

  disconnect(): void {
    this.cancel();
    this.ready = false;
    this.callbacks.onStateChange?.('disconnected');
  }

  private async process(runId: number, options: RunStartOptions): Promise<void> {
    const current = () => runId !== 0 && this.activeRunId === runId;
    const cb = this.callbacks;
    const startedAt = performance.now();
    try {
      if (this.pcmBuffers.length === 0) return cb.onDone?.();
      const audio = concatBytes(this.pcmBuffers);
      this.pcmBuffers = [];
      const durationSec = pcmDurationSec(audio.byteLength);
      if (durationSec < MIN_PROCESS_SEC) {
        log('info', 'Audio too short; skipped processing', { durationSec });
        return cb.onDone?.();
      }
      log('info', 'Local ASR started', { durationSec, runId });
      const header: Record<string, unknown> = {};
      for (const [key, setting, fallback] of [
        ['modelId', 'localAsr.modelId', 'sensevoice-small-gguf'],
        ['language', 'localAsr.language', 'auto'],
        ['accelerator', 'localAsr.accelerator', 'auto'],
        ['gpuDevice', 'localAsr.gpuDevice', ''],
      ] as const) {
        header[key] = await getSetting<string>(setting, fallback);
        if (!current()) return;
      }
      let answer: { text?: unknown; elapsed_ms?: unknown };
      try {
        answer = ((await localTranscribeRaw(audio, header)) ?? {}) as typeof answer;
      } catch (error) {
        log('error', 'Local ASR failed', { error: errorText(error) });
        if (classifyProviderError(error).code === 'local_model_unusable') {
          // As a failed preload: the next press says why and loads again.
          this.preloadError = error;
          this.ready = false;
          noteLocalModelLoad(String(header.modelId), error);
        }
        if (current()) {
          cb.onError?.(rawErrorText(error));
          cb.onDone?.();
        }
        return;
      }
      if (!current()) return;
      const asrText = typeof answer.text === 'string' ? answer.text : '';
      const asrMs = typeof answer.elapsed_ms === 'number' ? answer.elapsed_ms : Math.round(performance.now() - startedAt);
      cb.onASR?.({ text: asrText, asrMs, durationSec });
      const cleaned = await cleanUpTranscript({ mode: 'local', runId, options, asrText, durationSec, isCurrent: current });
      if (!cleaned || !current()) return;
      if (asrText.trim() !== '')
        log('info', 'Processing complete', { durationSec, asrMs, llmMs: cleaned.llmMs, totalMs: Math.round(performance.now() - startedAt), runId });
      cb.onFinal?.({ asrText, llmText: '', llmMs: 0, ...cleaned, asrMs, durationSec });
      cb.onDone?.();
    } catch (error) {
      log('error', 'Processing failed', { error: errorText(error) });
      if (current()) {
        cb.onError?.(rawErrorText(error));
        cb.onDone?.();
      }
    } finally {
      if (this.activeRunId === runId) this.cancel();
    }
  }
}
