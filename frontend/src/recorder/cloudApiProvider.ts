// Work mode "cloud_api": a cloud speech service called by the native layer,
// live while the user speaks where the service has a streaming path, else
// (or when the live path fails) in one buffered request after the stop.
// Live sends run one after another on `sendLock`; opens, finishes and
// closes on `lifecycle`, so a new session's open waits for the last one's
// closes.

import { ASR_CAPABILITY_MAYBE_CHANGED_EVENT, cloudTranscribeRaw } from '../bridge/commands';
import { invoke, subscribe } from '../bridge/core';
import { concatBytes } from '../bridge/framing';
import { getSetting } from '../bridge/settings';
import type { Unlisten } from '../bridge/transport';
import { restoreHotwordSpelling } from '../cleanup/hotwordSpelling';
import { addRuntimeEvent } from '../debug/debugLog';
import { errorText, rawErrorText } from '../errors/errorCodes';
import { cleanUpTranscript, MIN_PROCESS_SEC, pcmDurationSec, SAMPLE_RATE } from './providerCleanup';
import { isOmniProviderId, omniModelFor } from '../config/speechCatalogue';
import type { ProviderCallbacks, RunStartOptions, StopOptions, TranscriptionProvider } from './types';

export interface LivePath {
  open: string;
  send: string;
  finish: string;
  close: string;
  /** Streams even when live display is off (its finish gives the text). */
  streamWithoutRealtime?: boolean;
  needsSampleRate?: boolean;
  needsAppId?: boolean;
  needsWorkspaceId?: boolean;
  needsModel?: boolean;
}

const row = (prefix: string, flags: Partial<LivePath> = {}): LivePath => ({
  open: `${prefix}_open`, send: `${prefix}_send`, finish: `${prefix}_finish`, close: `${prefix}_close`, ...flags,
});

export const LIVE_PATHS: Readonly<Record<string, LivePath>> = {
  doubao_v2: row('doubao_stream', { streamWithoutRealtime: true, needsSampleRate: true, needsAppId: true }),
  qwen_realtime: row('qwen_stream', { needsWorkspaceId: true }),
  qwen_audio_stream: row('qwen_audio_stream', { needsWorkspaceId: true }),
  openai_live_transcribe: row('openai_live', { needsModel: true }),
  gemini_live_transcribe: row('gemini_live', { needsModel: true }),
};

/** Whether a provider id can stream live in the current configuration. */
export function hasUsableLivePath(providerId: string, workspaceId: string): boolean {
  if (!Object.hasOwn(LIVE_PATHS, providerId)) return false;
  return providerId !== 'qwen_realtime' || workspaceId.trim() !== '';
}

export const CLOUD_TIMINGS = { flushMs: 200 };

const log = (level: 'info' | 'warn' | 'error', message: string, detail?: unknown) => addRuntimeEvent(level, 'cloud_api', message, detail);

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

const textOf = (answer: unknown): string =>
  typeof answer === 'string' ? answer : typeof (answer as { text?: unknown })?.text === 'string' ? (answer as { text: string }).text : '';

/**
 * The request's provider configuration from the flat cloud settings; the
 * dictation, the recognition test and a history re-run build it alike.
 * `model` is the one named in `extra`, empty for the provider's default.
 */
export async function cloudAsrConfig(asrProvider: string): Promise<{ asrConfig: Record<string, unknown>; model: string }> {
  const omni = isOmniProviderId(asrProvider);
  const read = (key: string) => getSetting<string>(key, '');
  const [apiKey, appId, model, instructions, baseUrl, protocol] = await Promise.all([
    read('cloudAsr.apiKey'), read('cloudAsr.appId'), read('cloudAsr.model'),
    omni ? read('cloudAsr.omniSystemPrompt') : Promise.resolve(''), read('cloudAsr.baseUrl'), getSetting<string>('cloudAsr.protocol', 'auto'),
  ]);
  const extra: Record<string, string> = {};
  const chosenModel = String(model).trim() || (omni ? omniModelFor(asrProvider, '') : '');
  if (chosenModel) extra.model = chosenModel;
  if (String(instructions).trim()) extra.instructions = instructions;
  if (String(baseUrl).trim()) extra.baseUrl = String(baseUrl).trim();
  if (protocol && protocol !== 'auto') extra.protocol = protocol;
  const asrConfig: Record<string, unknown> = { provider: omni ? 'qwen_omni' : asrProvider, api_key: apiKey, app_id: appId };
  if (Object.keys(extra).length > 0) asrConfig.extra = extra;
  return { asrConfig, model: chosenModel };
}

export class CloudApiProvider implements TranscriptionProvider {
  readonly mode = 'cloud_api' as const;
  private callbacks: ProviderCallbacks = {};
  private pcmBuffers: Uint8Array[] = [];
  private sessionActive = false;
  private activeRunId = 0;
  private activeStartOpts: RunStartOptions | null = null;
  private ready = false;
  private streamCommands: LivePath | null = null;
  private streamReady = false;
  private streamStartTime = 0;
  private pendingChunks: Uint8Array[] = [];
  private flushTimer: ReturnType<typeof setInterval> | null = null;
  private partialUnlisten: Unlisten | null = null;
  private sendLock: Promise<void> = Promise.resolve();
  private streamFinishing = false;
  /** A live send of this run failed: the session missed audio, so its finish cannot answer the dictation. */
  private liveLost = false;
  private lifecycle: Promise<unknown> = Promise.resolve();

  isReady(): boolean {
    return this.ready;
  }

  async connect(callbacks: ProviderCallbacks): Promise<void> {
    this.callbacks = callbacks;
    this.ready = true;
    callbacks.onStateChange?.('connected');
    callbacks.onReady?.({ asr: true, llm: true });
  }

  private isCurrent(runId: number): boolean {
    return runId !== 0 && this.activeRunId === runId;
  }

  start(options: RunStartOptions): boolean {
    if (!this.ready) {
      log('error', 'Start failed: provider is not ready');
      return false;
    }
    if (this.sessionActive) this.cancel();
    this.activeStartOpts = {
      ...options,
      hotwords: options.hotwords ? [...options.hotwords] : undefined,
      textContext: options.textContext ? { ...options.textContext } : null,
    };
    this.pcmBuffers = [];
    this.pendingChunks = [];
    this.sessionActive = true;
    this.activeRunId = options.runId;
    this.streamCommands = null;
    this.streamReady = false;
    this.streamFinishing = false;
    this.liveLost = false;
    this.sendLock = Promise.resolve();
    this.streamStartTime = performance.now();
    void this.tryLive(options.runId, this.activeStartOpts);
    return true;
  }

  /** Queues a native step on the lifecycle chain; its failure does not break the chain. */
  private onLifecycle<T>(step: () => Promise<T>): Promise<T> {
    const run = this.lifecycle.then(step, step);
    this.lifecycle = run.catch(() => undefined);
    return run;
  }

  private async tryLive(runId: number, options: RunStartOptions): Promise<void> {
    try {
      const asrProvider = await getSetting<string>('cloudAsr.provider', 'doubao_v2');
      const workspaceId = await getSetting<string>('cloudAsr.qwen.workspaceId', '');
      const settingOn = await getSetting<boolean>('streamingDisplayEnabled', false);
      if (!this.isCurrent(runId)) return;
      const realtime = (settingOn || options.streamingDisplay) && hasUsableLivePath(asrProvider, workspaceId);
      log('info', 'Streaming display decision', {
        asrProvider, settingOn, startOpt: options.streamingDisplay, hasWorkspace: workspaceId.trim() !== '', realtime, runId,
      });
      if (realtime) this.subscribePartials(runId);
      const path = Object.hasOwn(LIVE_PATHS, asrProvider) ? LIVE_PATHS[asrProvider] : null;
      if (!path || (!realtime && !path.streamWithoutRealtime)) {
        this.dropPartials();
        return;
      }
      this.streamCommands = path;
      const apiKey = await getSetting<string>('cloudAsr.apiKey', '');
      const appId = path.needsAppId ? await getSetting<string>('cloudAsr.appId', '') : '';
      const model = path.needsModel ? (await getSetting<string>('cloudAsr.model', '')).trim() : '';
      if (!this.isCurrent(runId)) return;
      const config: Record<string, unknown> = { provider: asrProvider, api_key: apiKey, app_id: appId };
      if (model !== '') config.extra = { model };
      const args: Record<string, unknown> = { config, hotwords: options.hotwords ?? [], realtime };
      if (path.needsSampleRate) args.sampleRate = SAMPLE_RATE;
      if (path.needsWorkspaceId) args.workspaceId = workspaceId;
      log('info', 'Streaming: connecting', { asrProvider, realtime, model: model || '(provider default)', hasWorkspace: workspaceId.trim() !== '' });
      await this.onLifecycle(() => invoke(path.open, args));
      // Opened after the stop: the recording goes as one request, and the
      // service is sent none of it (the end of the run closes the session).
      if (!this.isCurrent(runId) || this.streamFinishing) return;
      this.streamReady = true;
      log('info', 'Streaming: ready', { asrProvider });
      this.flushLive(runId);
      this.flushTimer = setInterval(() => {
        if (this.isCurrent(runId) && !this.streamFinishing && this.streamReady && this.pendingChunks.length > 0) this.flushLive(runId);
      }, CLOUD_TIMINGS.flushMs);
    } catch (error) {
      if (!this.isCurrent(runId)) return;
      log('warn', 'Streaming connection failed; falling back to buffered upload', { error: errorText(error) });
      this.streamCommands = null;
      this.streamReady = false;
      this.stopFlushTimer();
      this.dropPartials();
    }
  }

  private flushLive(runId: number): Promise<void> {
    const path = this.streamCommands;
    this.sendLock = this.sendLock.then(async () => {
      if (!this.isCurrent(runId) || !path || this.pendingChunks.length === 0) return;
      const batch = concatBytes(this.pendingChunks);
      this.pendingChunks = [];
      // Once audio is lost the recording is recognised whole after the stop.
      if (this.liveLost) return;
      try {
        await invoke(path.send, { pcmB64: toBase64(batch) });
      } catch (error) {
        if (!this.isCurrent(runId)) return;
        this.liveLost = true;
        log('warn', 'Streaming send failed; the recording will be recognised as one request', { error: errorText(error) });
      }
    });
    return this.sendLock;
  }

  private subscribePartials(runId: number): void {
    if (this.partialUnlisten || !this.isCurrent(runId)) return;
    let first = true;
    this.partialUnlisten = subscribe<{ text?: unknown } | null>('asr-partial', (payload) => {
      if (!this.isCurrent(runId) || (!this.sessionActive && this.pcmBuffers.length === 0)) return;
      const text = typeof payload?.text === 'string' ? payload.text : '';
      if (first) {
        first = false;
        log('info', 'First streaming partial received', { textLen: text.length });
      }
      this.callbacks.onPartialASR?.(text);
    });
    log('info', 'Subscribed to asr-partial events');
  }

  private dropPartials(): void {
    this.partialUnlisten?.();
    this.partialUnlisten = null;
  }

  private stopFlushTimer(): void {
    if (this.flushTimer) clearInterval(this.flushTimer);
    this.flushTimer = null;
  }

  sendAudio(chunk: Uint8Array): void {
    if (!this.sessionActive) return;
    this.pcmBuffers.push(chunk.slice());
    if (this.streamCommands && !this.streamFinishing) this.pendingChunks.push(chunk.slice());
  }

  stop(_options: StopOptions): boolean {
    const options = this.activeStartOpts;
    if (!this.sessionActive || !options || options.runId !== this.activeRunId) return false;
    this.sessionActive = false;
    void this.process(this.activeRunId, options);
    return true;
  }

  private async process(runId: number, options: RunStartOptions): Promise<void> {
    const cb = this.callbacks;
    const current = () => this.isCurrent(runId);
    // What the run does with a live session is settled now: one not yet open
    // gets none of the audio.
    this.streamFinishing = true;
    try {
      const bytes = this.pcmBuffers.reduce((n, c) => n + c.byteLength, 0);
      const durationSec = pcmDurationSec(bytes);
      if (bytes === 0 || durationSec < MIN_PROCESS_SEC) {
        if (bytes > 0) log('info', 'Audio too short; skipped processing', { durationSec });
        this.dropPartials();
        cb.onDone?.();
        return;
      }
      const asrProvider = await getSetting<string>('cloudAsr.provider', 'doubao_v2');
      if (!current()) return;
      const omni = isOmniProviderId(asrProvider);
      let asrText: string | null = null;
      let asrMs = 0;
      const path = this.streamCommands;
      if (path && this.streamReady) {
        this.stopFlushTimer();
        await this.flushLive(runId);
        if (!current()) return;
        if (this.liveLost) log('warn', 'Streaming lost audio; recognising the whole recording as one request', { durationSec });
      }
      if (path && this.streamReady && !this.liveLost) {
        log('info', 'Streaming: sending finish', { command: path.finish });
        const began = performance.now();
        try {
          asrText = textOf(await this.onLifecycle(() => invoke(path.finish, {})));
          asrMs = Math.round(performance.now() - began);
          log('info', 'Streaming: recognition complete', { asrMs, textLen: asrText.length });
        } catch (error) {
          log('warn', 'Streaming finish failed; retrying with buffered upload', { error: errorText(error), durationSec, command: path.finish });
          this.streamCommands = null;
          this.streamReady = false;
        }
        if (!current()) return;
      }
      if (asrText === null) ({ asrText, asrMs } = await this.transcribeBuffered(asrProvider, durationSec, options));
      if (!current()) return;
      this.pcmBuffers = [];
      this.dropPartials();
      asrText = restoreHotwordSpelling(asrText, options.hotwords ?? []);
      cb.onASR?.({ text: asrText, asrMs, durationSec });
      const cleaned = await cleanUpTranscript({ mode: 'cloud_api', runId, options, asrText, durationSec, integrated: omni, isCurrent: current });
      if (!cleaned || !current()) return;
      if (asrText.trim() !== '')
        log('info', 'Processing complete', {
          durationSec, asrMs, llmMs: cleaned.llmMs, totalMs: Math.round(performance.now() - this.streamStartTime), runId,
        });
      const engine = omni ? { asrEngine: 'qwen_omni', asrModel: omniModelFor(asrProvider, await getSetting<string>('cloudAsr.model', '')) } : {};
      if (!current()) return;
      cb.onFinal?.({ asrText, llmText: '', llmMs: 0, ...cleaned, asrMs, durationSec, ...engine });
      cb.onDone?.();
    } catch (error) {
      log('error', 'Processing failed', { error: errorText(error) });
      this.dropPartials();
      if (current()) {
        cb.onError?.(rawErrorText(error));
        cb.onDone?.();
      }
    } finally {
      if (current()) this.endSession();
    }
  }

  private async transcribeBuffered(asrProvider: string, durationSec: number, options: RunStartOptions) {
    const audio = concatBytes(this.pcmBuffers);
    const { asrConfig, model: chosenModel } = await cloudAsrConfig(asrProvider);
    log('info', 'ASR started', { provider: asrProvider, model: chosenModel || '(provider default)', durationSec });
    const began = performance.now();
    const answer = (await cloudTranscribeRaw(audio, { sample_rate: SAMPLE_RATE, asr_config: asrConfig, hotwords: options.hotwords ?? [] })) as {
      text?: unknown;
      elapsed_ms?: unknown;
    } | null;
    // The native side may have learned the endpoint's protocol, which the hotwords page shows.
    if (typeof window !== 'undefined') window.dispatchEvent(new Event(ASR_CAPABILITY_MAYBE_CHANGED_EVENT));
    const asrMs = typeof answer?.elapsed_ms === 'number' ? answer.elapsed_ms : Math.round(performance.now() - began);
    return { asrText: textOf(answer), asrMs };
  }

  /** Forgets the session and queues the closing of any live stream. */
  private endSession(): void {
    const sends = this.sendLock;
    this.activeRunId = 0;
    this.activeStartOpts = null;
    this.sessionActive = false;
    this.pcmBuffers = [];
    this.pendingChunks = [];
    this.streamFinishing = true;
    this.streamCommands = null;
    this.streamReady = false;
    this.stopFlushTimer();
    this.dropPartials();
    void this.onLifecycle(async () => {
      await sends;
      for (const path of Object.values(LIVE_PATHS)) await invoke(path.close, {}).catch(() => undefined);
    });
  }

  cancel(): void {
    this.endSession();
  }

  disconnect(): void {
    this.cancel();
    this.ready = false;
    this.callbacks.onStateChange?.('disconnected');
  }
}
