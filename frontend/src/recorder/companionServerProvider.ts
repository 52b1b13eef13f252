// Work mode "server": the companion connection plugged into the recorder.
// Audio is batched into frames of at least 6,400 bytes (200 ms) so the
// socket carries about five messages a second; what is pending at stop goes
// out just before the stop command.

import { refreshServerCleanup } from '../cleanup/serverCleanup';
import { lastVerdict, noteVerdict, pressReason } from '../config/companionHealth';
import { getBackendBaseUrl } from '../config/runtimeConfig';
import { addRuntimeEvent } from '../debug/debugLog';
import { joinChunks } from '../bridge/framing';
import { CONNECTION_LOST_ERROR } from '../errors/errorCodes';
import { CompanionConnection, type ServerFinalMessage } from './companionConnection';
import { cleanupServices } from './cleanupSeam';
import type { ProviderCallbacks, RunStartOptions, ServerAiSource, StopOptions, StopPolicy, TranscriptionProvider } from './types';

export const AUDIO_BATCH_BYTES = 6400;

export class CompanionServerProvider implements TranscriptionProvider {
  readonly mode = 'server' as const;
  private callbacks: ProviderCallbacks = {};
  private activeRunId = 0;
  private activeStartOpts: RunStartOptions | null = null;
  private aiSource: ServerAiSource = 'managed';
  private customFinalPending = false;
  private serverDonePending = false;
  private finalReceived = false;
  private stopDisabledAi = false;
  private stopPolicy: StopPolicy | undefined;
  private connectionId: string | undefined;
  private pendingAudio: Uint8Array[] = [];
  private pendingAudioBytes = 0;

  constructor(readonly connection: CompanionConnection = new CompanionConnection()) {}

  isReady(): boolean {
    return this.connection.isOpen();
  }

  /** In the words the pages use for the same server. */
  notReadyReason(): string {
    return pressReason(this.connection.status, lastVerdict());
  }

  async connect(callbacks: ProviderCallbacks): Promise<void> {
    this.callbacks = callbacks;
    await this.connection.connect(
      {
        onStateChange: (status) => {
          this.callbacks.onStateChange?.(status);
          if ((status === 'disconnected' || status === 'error') && this.activeRunId !== 0) {
            if (this.sessionEndedAfterFinal('connection dropped')) return;
            addRuntimeEvent('error', 'server', 'Connection dropped during an active recording', { runId: this.activeRunId, status });
            this.resetRun();
            this.callbacks.onError?.(CONNECTION_LOST_ERROR);
          }
        },
        onReady: (info) => {
          this.connectionId = info.connectionId;
          // The socket opened: the server's own flags are the verdict on it.
          if (typeof info.asr === 'boolean' && typeof info.llm === 'boolean') noteVerdict(getBackendBaseUrl(), { kind: 'companion', asr: info.asr, llm: info.llm });
          // The server behind the address may have changed, and with it whether it cleans up.
          void refreshServerCleanup();
          this.callbacks.onReady?.(info);
        },
        onASR: (event) => {
          if (this.activeRunId === 0) return;
          this.callbacks.onASR?.(event.text.trim() === '' ? { ...event, aiSource: 'none', aiStatus: 'skipped' } : event);
        },
        onFinal: (message) => this.handleFinal(message),
        onDone: () => {
          if (this.activeRunId === 0) return;
          if (this.customFinalPending) {
            this.serverDonePending = true;
            return;
          }
          const runId = this.activeRunId;
          this.callbacks.onDone?.();
          if (this.activeRunId === runId) this.resetRun();
        },
        onError: (message) => {
          if (this.activeRunId === 0) return;
          if (this.sessionEndedAfterFinal(message)) return;
          const runId = this.activeRunId;
          this.callbacks.onError?.(message);
          if (this.activeRunId === runId) this.resetRun();
        },
      },
      'provider',
    );
  }

  /**
   * Once the server's final is in, the session has given its result: a
   * failure or a dropped socket after it only ends the session. A clean-up
   * of that final still running delivers it, followed by done.
   */
  private sessionEndedAfterFinal(cause: string): boolean {
    if (!this.finalReceived) return false;
    addRuntimeEvent('warn', 'server', 'Session ended after its final result; keeping the result', {
      runId: this.activeRunId, cause, cleanupPending: this.customFinalPending,
    });
    if (this.customFinalPending) {
      this.serverDonePending = true;
      return true;
    }
    const runId = this.activeRunId;
    this.callbacks.onDone?.();
    if (this.activeRunId === runId) this.resetRun();
    return true;
  }

  private handleFinal(message: ServerFinalMessage): void {
    if (this.activeRunId === 0 || !this.activeStartOpts) return;
    this.finalReceived = true;
    const base = {
      asrText: message.asrText, llmText: message.llmText, asrMs: message.asrMs, llmMs: message.llmMs,
      durationSec: message.durationSec, asrEngine: message.asrEngine, asrModel: message.asrModel,
      contextApplied: message.contextApplied,
    };
    const custom = cleanupServices().runCustomCleanup;
    if (this.aiSource === 'custom' && custom) {
      const runId = this.activeRunId;
      const options = this.activeStartOpts;
      this.customFinalPending = true;
      const isCurrent = () => this.activeRunId === runId;
      void custom(message.asrText, options, { stopPolicy: this.stopPolicy, durationSec: message.durationSec, isCurrent })
        .catch((error: unknown) => {
          addRuntimeEvent('warn', 'ai', 'Custom clean-up failed; using the transcript', { error: String(error) });
          return { llmText: message.asrText, aiSource: 'custom', aiStatus: 'failed' };
        })
        .then((cleaned) => {
          if (this.activeRunId !== runId) return;
          this.customFinalPending = false;
          this.callbacks.onFinal?.({ ...base, ...cleaned });
          if (this.serverDonePending && this.activeRunId === runId) {
            this.callbacks.onDone?.();
            if (this.activeRunId === runId) this.resetRun();
          }
        });
      return;
    }
    const outcome = cleanupServices().classifyServerOutcome({
      asrTextEmpty: message.asrText.trim() === '',
      serverError: message.serverAi?.error,
      serverProvider: message.serverAi?.provider,
      llmMs: message.llmMs,
      disableAi: this.stopDisabledAi || this.aiSource === 'custom',
      stopPolicy: this.stopPolicy,
    });
    this.callbacks.onFinal?.({ ...base, ...outcome });
  }

  start(options: RunStartOptions): boolean {
    const ai = options.aiConfig;
    // The run read the source once at its start; a change mid-run takes effect at the next one.
    this.aiSource = ai.selectionAiOverride ? 'custom' : ai.serverAiSource;
    this.activeRunId = options.runId;
    this.activeStartOpts = { ...options, hotwords: options.hotwords ? [...options.hotwords] : undefined };
    this.customFinalPending = false;
    this.serverDonePending = false;
    this.finalReceived = false;
    this.stopDisabledAi = false;
    this.stopPolicy = undefined;
    this.pendingAudio = [];
    this.pendingAudioBytes = 0;
    const sent =
      this.aiSource === 'custom'
        ? this.connection.sendStart({ ...options, disableAi: true, systemPrompt: undefined, textContext: null })
        : this.connection.sendStart(options);
    if (!sent) this.resetRun();
    return sent;
  }

  sendAudio(chunk: Uint8Array): void {
    this.pendingAudio.push(chunk);
    this.pendingAudioBytes += chunk.byteLength;
    if (this.pendingAudioBytes >= AUDIO_BATCH_BYTES) this.flush();
  }

  private flush(): void {
    if (this.pendingAudio.length === 0) return;
    const frame = joinChunks(this.pendingAudio);
    this.pendingAudio = [];
    this.pendingAudioBytes = 0;
    this.connection.sendAudio(frame);
  }

  stop(options: StopOptions): boolean {
    this.flush();
    const disableAi = options.disableAi === true || this.aiSource === 'custom';
    this.stopDisabledAi = disableAi;
    this.stopPolicy = options.aiPolicy;
    return this.connection.sendStop({ ...options, disableAi });
  }

  cancel(): void {
    this.resetRun();
    this.connection.disconnect('cancel');
  }

  disconnect(): void {
    this.resetRun();
    this.connection.disconnect('provider');
  }

  get serverConnectionId(): string | undefined {
    return this.connectionId;
  }

  private resetRun(): void {
    this.pendingAudio = [];
    this.pendingAudioBytes = 0;
    if (this.customFinalPending)
      addRuntimeEvent('info', 'server', 'Discarded pending custom AI result for stale run', { runId: this.activeRunId });
    this.activeRunId = 0;
    this.activeStartOpts = null;
    this.customFinalPending = false;
    this.serverDonePending = false;
    this.finalReceived = false;
  }
}
