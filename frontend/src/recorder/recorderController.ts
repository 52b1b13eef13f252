// The one orchestrator of dictations in the main page: the state machine
// idle → recording → processing → idle, run ids, the key events, and the
// work of one run from the key press to the pasted text, a card or a
// failure. Every continuation re-checks after each wait that its run is
// still current; a stale one only releases what it opened.

import { getRecordingContext, getClientRuntimeInfo, muteSystemOutput, restoreSystemOutput, unloadLocalModel } from '../bridge/commands';
import { subscribe } from '../bridge/core';
import { getSetting } from '../bridge/settings';
import type { Unlisten } from '../bridge/transport';
import { addRuntimeEvent } from '../debug/debugLog';
import { classifyProviderError, errorText, failureReasonCodeFor } from '../errors/errorCodes';
import { translate } from '../i18n';
import { AudioArchive } from '../insertion/audioArchive';
import { HistoryWriter, type HistoryMetadata, type NotSaved } from '../insertion/historyWriter';
import { noteLoss, notSavedText } from '../insertion/notSaved';
import type { FocusTracker } from '../insertion/focusTracker';
import { insertText, type ProbeReport } from '../insertion/textInsertion';
import type { AudioCaptureApi } from './capture';
import { getServerAiSource, loadServerAiSource } from '../cleanup/aiSwitch';
import { buildStatsAppId } from '../cleanup/appRules';
import {
  chooseBaseText, describeTextContextCapture, loadSelectionEditAiConfig, readTextContext, type TextContext, type TextContextCaptureInput,
} from '../cleanup/textContext';
import { cleanupServices, type PromptRouting } from './cleanupSeam';
import { hasUsableLivePath } from './cloudApiProvider';
import { MicLevelMonitor } from './levelMonitor';
import {
  barHeights, describeActiveMic, fetchCaptureEndpoints, listWebDevices, micSourceIdentity, newWaveBarState, planForRun,
  rememberGoodDevice, type CaptureEndpoint, type MicrophonePlan, type WebDevice,
} from './microphones';
import type { CaptureResult } from './capture';
import type { OverlayService } from '../overlay/recorderOverlay';
import { RECORDER_TIMINGS, computeProcessingTimeoutMs, type RecorderTimings } from './timeouts';
import type { AsrEvent, FinalResult, ProviderCallbacks, RunAiConfig, RunStartOptions, TranscriptionProvider, WorkMode } from './types';

export type RecorderState = 'idle' | 'recording' | 'processing';

const SAMPLE_RATE = 16_000;
const MIN_AUDIO_SEC = 0.5;

export interface RecorderSettings {
  micId: string;
  noiseSuppression: boolean;
  muteSystemAudio: boolean;
  protectClipboard: boolean;
  aiEnabled: boolean;
  aiMinDurationSec: number;
  contextAwareWriting: boolean;
  streamingDisplay: boolean;
  hotwords: string[];
  language: string;
}

export const DEFAULT_RECORDER_SETTINGS: RecorderSettings = {
  micId: '', noiseSuppression: true, muteSystemAudio: false, protectClipboard: true, aiEnabled: true,
  aiMinDurationSec: 0, contextAwareWriting: false, streamingDisplay: false, hotwords: [], language: '',
};

/** Settings as stored may be anything; each becomes a sound value of its type. */
export function readRecorderSettings(raw: Record<string, unknown>): RecorderSettings {
  const flag = (v: unknown, fallback: boolean) => (v === undefined || v === null ? fallback : Boolean(v));
  const minSec = typeof raw.aiMinDurationSec === 'number' && Number.isFinite(raw.aiMinDurationSec) ? raw.aiMinDurationSec : 0;
  const language = typeof raw.language === 'string' ? raw.language.trim() : '';
  const micId = typeof raw.micId === 'string' || typeof raw.micId === 'number' ? String(raw.micId).trim() : '';
  return {
    micId: ['default', 'communications'].includes(micId.toLowerCase()) ? '' : micId,
    noiseSuppression: flag(raw.noiseSuppression, true),
    muteSystemAudio: flag(raw.muteSystemAudio, false),
    protectClipboard: flag(raw.protectClipboard, true),
    aiEnabled: flag(raw.aiEnabled, true),
    aiMinDurationSec: Math.min(300, Math.max(0, minSec)),
    contextAwareWriting: flag(raw.contextAwareWriting, false),
    streamingDisplay: flag(raw.streamingDisplay, false),
    hotwords: Array.isArray(raw.hotwords) ? dedupeWords(raw.hotwords) : [],
    language: language === 'auto' ? '' : language,
  };
}

function dedupeWords(words: unknown[]): string[] {
  const seen = new Set<string>();
  for (const w of words) if (typeof w === 'string' && w.trim() !== '') seen.add(w.trim());
  return [...seen];
}

export function readWorkMode(value: unknown): WorkMode {
  return value === 'cloud_api' || value === 'local' ? value : 'server';
}

interface TimedOutRunContext {
  runId: number;
  timedOutAt: number;
  settled: boolean;
  audioDurationSec: number;
  wallTimeSec: number;
  appContext: Record<string, unknown> | null;
  probe: ProbeReport | null;
  textContext: TextContext | null;
  selectionTooLong: boolean;
  routing: PromptRouting | null;
}

interface RunRecord {
  recordStartPerf: number;
  audioSentSamples: number;
  wallTimeAtStopSec: number;
  finalHandledInCurrentRun: boolean;
  /** An empty closing transcript ended the run; the final the server sends after it is the same answer. */
  settledByEmptyTranscript: boolean;
  processingCancelable: boolean;
  pendingStopWhileStarting: boolean;
  finalReceivedAt: number;
  recordedChunks: Uint8Array[];
  captureReadyPromise: Promise<void> | null;
  currentAiConfig: RunAiConfig | null;
  currentOperationId: string;
  appContext: Record<string, unknown> | null;
  textContext: TextContext | null;
  /** The user selected more than an edit can see: its result must not be pasted over the selection. */
  selectionTooLong: boolean;
  currentPromptResolution: PromptRouting | null;
  cachedProbeResult: ProbeReport | null;
}

const freshRun = (): RunRecord => ({
  recordStartPerf: 0, audioSentSamples: 0, wallTimeAtStopSec: 0, finalHandledInCurrentRun: false, settledByEmptyTranscript: false,
  processingCancelable: false, pendingStopWhileStarting: false, finalReceivedAt: 0, recordedChunks: [],
  captureReadyPromise: null, currentAiConfig: null, currentOperationId: '', appContext: null, textContext: null,
  selectionTooLong: false, currentPromptResolution: null, cachedProbeResult: null,
});

interface KeyEventPayload {
  source?: string;
  altKey?: boolean;
  ctrlKey?: boolean;
  shiftKey?: boolean;
  pttSetting?: string;
  keycode?: unknown;
  reason?: unknown;
}

export interface RecorderDeps {
  providerFor: (mode: WorkMode) => TranscriptionProvider;
  /** The stored work mode read at start-up, so the first provider made is the right one. */
  initialMode?: WorkMode;
  capture: AudioCaptureApi;
  overlay: OverlayService;
  timings?: RecorderTimings;
  /** Monotonic milliseconds. */
  perfNow?: () => number;
  /** Diagnostic only: which element of this page had the focus. */
  focusTracker?: FocusTracker;
}

const log = (level: 'info' | 'warn' | 'error' | 'debug', message: string, detail?: unknown) =>
  addRuntimeEvent(level, 'recorder', message, detail);

export class RecorderController {
  state: RecorderState = 'idle';
  private run = freshRun();
  private runSequence = 0;
  activeRunId = 0;
  private startRecordingLock = false;
  private textInsertionInFlight = false;
  private textBeingInserted = '';
  private lateResultRunId = 0;
  private lateResultAbandoned = false;
  private finalizingLateRunId = 0;
  activeFallbackToken = 0;
  /** What of finished dictations the store could not keep, by run, not told yet. */
  private readonly notSavedPending = new Map<number, NotSaved>();
  private processingTimeoutId: ReturnType<typeof setTimeout> | null = null;
  private insertionTimeoutId: ReturnType<typeof setTimeout> | null = null;
  private timedOutContext: TimedOutRunContext | null = null;
  handsFreeMode = false;
  private pttSuppressed = false;
  private lastToggleTime = 0;
  private lastPTTUpAt = 0;
  private lastPTTUpUsedModifier = false;
  settings: RecorderSettings = { ...DEFAULT_RECORDER_SETTINGS };
  private workMode: WorkMode = 'server';
  private provider: TranscriptionProvider;
  private systemMuteApplied = false;
  /** The microphones of the sound server's last answer: a start plans with them and never waits for a new list. */
  private knownEndpoints: CaptureEndpoint[] = [];
  private systemMuteTimerId: ReturnType<typeof setTimeout> | null = null;
  private handsFreeTimerId: ReturnType<typeof setTimeout> | null = null;
  private clientRuntimeInfo: Record<string, unknown> | null = null;
  private initialised = false;
  private unlisteners: Unlisten[] = [];
  readonly audioArchive: AudioArchive;
  readonly history: HistoryWriter;
  readonly levels: MicLevelMonitor;
  private activeMic: { label: string; isVirtual: boolean | null } | null = null;
  private lastMicSourceIdentity: string | null = null;
  private bars = newWaveBarState(24, 3);
  private readonly timings: RecorderTimings;
  private readonly perfNow: () => number;
  private readonly callbacks: ProviderCallbacks;

  constructor(private readonly deps: RecorderDeps) {
    this.timings = deps.timings ?? RECORDER_TIMINGS;
    this.perfNow = deps.perfNow ?? (() => performance.now());
    this.workMode = deps.initialMode ?? 'server';
    this.provider = deps.providerFor(this.workMode);
    this.audioArchive = new AudioArchive((runId) => deps.overlay.updateFailureRecovery('history', runId));
    this.history = new HistoryWriter(this.audioArchive, (what, runId) => this.tellNotSaved(what, runId));
    this.callbacks = this.buildProviderCallbacks();
    deps.overlay.setElapsedClock(() => this.getLiveElapsedSec());
    this.levels = new MicLevelMonitor({
      overlay: deps.overlay,
      isRunCurrent: (runId) => this.isRunCurrent(runId),
      state: () => this.state,
      startInProgress: () => this.startRecordingLock,
      activeRunId: () => this.activeRunId,
      selectedMicId: () => this.settings.micId,
      listDevices: () => listWebDevices(),
      cancelForMutedMic: (runId) => void this.cancelRecording(runId, { showCanceled: false, reason: 'mic_muted_timeout' }),
      activeMicIsVirtual: () => this.activeMic?.isVirtual === true,
      onVoiceDetected: () => {
        // A microphone that carried voice is the one to prefer the next time the default is virtual.
        if (this.activeMic && this.activeMic.isVirtual !== true && this.activeMic.label !== '') void rememberGoodDevice(this.activeMic.label);
      },
    });
  }

  getState(): RecorderState {
    return this.state;
  }

  /** A dictation from its start to its paste, or its record not yet taken by the store: a restart would cut it off. */
  dictationInProgress(): boolean {
    return this.state !== 'idle' || this.startRecordingLock || this.textInsertionInFlight || this.finalizingLateRunId !== 0 ||
      this.history.writesPending();
  }

  /** The state read afresh after a wait (the compiler cannot see it change). */
  private currentState(): RecorderState {
    return this.state;
  }

  isRunCurrent(runId: number): boolean {
    return runId !== 0 && runId === this.activeRunId;
  }

  async init(): Promise<void> {
    if (this.initialised) return;
    this.initialised = true;
    this.deps.focusTracker?.install();
    await this.refreshRuntimeSettings();
    void this.ensureClientRuntimeInfo();
    void this.refreshEndpoints();
    this.ensureConnection();
    const on = <T>(event: string, handler: (payload: T) => void) => this.unlisteners.push(subscribe<T>(event, handler));
    on<{ mode?: string; token?: number }>('escape-action', (p) => this.handleEscapeAction(p ?? {}));
    on<{ reason?: string; token?: number }>('overlay-card-dismissed', (p) => this.handleCardDismissed(p ?? {}));
    on<KeyEventPayload>('ptt-down', (p) => this.handlePttDown(p ?? {}));
    on<KeyEventPayload>('ptt-up', (p) => this.handlePttUp(p ?? {}));
    on<unknown>('toggle-hands-free', () => this.handleToggle());
    on<KeyEventPayload>('ptt-timeout-warning', () => {
      if (this.state !== 'recording') return;
      log('warn', 'Recording is approaching the five-minute limit');
      this.deps.overlay.showTimeoutWarning();
    });
  }

  async cleanup(): Promise<void> {
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    this.deps.focusTracker?.uninstall();
    this.clearProcessingTimeout();
    this.clearHandsFreeTimer();
    this.levels.clearAutoCancelTimer();
    this.levels.invalidateProbes();
    this.deps.overlay.hide();
    await this.deps.capture.stop().catch(() => undefined);
    this.provider.disconnect();
    this.initialised = false;
  }

  async refreshRuntimeSettings(): Promise<void> {
    const read = (key: string, fallback: unknown) => getSetting<unknown>(key, fallback).catch(() => fallback);
    const [micId, noiseSuppression, muteSystemAudio, protectClipboard, aiEnabled, aiMinDurationSec, contextAwareWriting, streamingDisplay, language, workMode] =
      await Promise.all([
        read('selectedMic', ''), read('micNoiseSuppression', true), read('muteSystemAudioWhileRecording', false),
        read('protectClipboard', true), read('aiEnabled', true), read('aiMinDurationSec', 0),
        read('contextAwareWritingEnabled', false), read('streamingDisplayEnabled', false), read('server.language', ''),
        read('workMode', 'server'),
      ]);
    // The clean-up module keeps presets, rules, statistics and hotwords; without them a run still records.
    const hotwords = await cleanupServices()
      .refreshRuntime()
      .then((r) => r.hotwords)
      .catch((error: unknown) => {
        log('warn', 'Clean-up settings unreadable; dictating without hotwords', { error: String(error) });
        return [];
      });
    this.settings = readRecorderSettings({
      micId, noiseSuppression, muteSystemAudio, protectClipboard, aiEnabled, aiMinDurationSec, contextAwareWriting,
      streamingDisplay, language, hotwords,
    });
    const mode = readWorkMode(workMode);
    if (workMode !== mode && workMode !== 'server')
      addRuntimeEvent('warn', 'transcription', `Unknown processing mode "${String(workMode)}"; falling back to server mode`);
    if (mode !== this.workMode && this.state === 'idle' && !this.startRecordingLock) this.switchWorkMode(mode);
  }

  /** One provider at a time; the local model is released when local recognition is left. */
  private switchWorkMode(mode: WorkMode): void {
    const from = this.workMode;
    addRuntimeEvent('info', 'transcription', 'Processing mode changed', { from, to: mode });
    try {
      this.provider.disconnect();
    } catch {
      // a provider that fails to let go is replaced all the same
    }
    if (from === 'local')
      unloadLocalModel().catch(() => addRuntimeEvent('warn', 'transcription', 'Failed to release local model'));
    this.workMode = mode;
    this.provider = this.deps.providerFor(mode);
  }

  /** After the work mode or the server address changed. */
  async reconnectProvider(): Promise<void> {
    await this.refreshRuntimeSettings();
    if (this.state === 'idle') this.provider.disconnect();
    this.ensureConnection();
  }

  /** The overlay's look changed on the appearance page; the next frame draws it. */
  async refreshOverlaySettings(): Promise<void> {
    await this.deps.overlay.refreshSettings?.();
  }

  /** The live-caption switch flipped; a running recording keeps what it started with. */
  setStreamingDisplayCache(flag: boolean): void {
    this.settings = { ...this.settings, streamingDisplay: flag };
  }

  /** The clean-up switch flipped elsewhere; a running recording keeps what it captured at its start. */
  setAiEnabledCache(flag: boolean): void {
    this.settings = { ...this.settings, aiEnabled: flag };
  }

  /**
   * A dictation the store could not keep is told at once while nothing else
   * is on the overlay; otherwise once the dictation or card that holds it
   * has gone, so it never covers a result the user still needs.
   */
  private tellNotSaved(what: NotSaved, runId: number): void {
    log('warn', 'Telling the user a dictation was not kept', { what, runId, latestRunId: this.runSequence });
    noteLoss(this.notSavedPending, runId, what);
    if (this.overlayFree()) this.showNotSavedPending();
  }

  /** Nothing on the overlay that a notice would cover: no dictation starting or under way, no card, no late result awaited. */
  private overlayFree(): boolean {
    return this.state === 'idle' && !this.startRecordingLock && this.activeFallbackToken === 0 && this.lateResultRunId === 0 &&
      this.finalizingLateRunId === 0;
  }

  /** Whose words were lost is judged when the notice shows: a dictation begun since makes the lost one an earlier one. */
  private showNotSavedPending(): boolean {
    const key = notSavedText(this.notSavedPending, this.runSequence);
    this.notSavedPending.clear();
    if (!key) return false;
    this.deps.overlay.showNotSaved(key);
    return true;
  }

  /** The switch's toast, only while idle so it never covers a dictation. */
  showAiCleanupToggled(enabled: boolean): void {
    if (this.state === 'idle') this.deps.overlay.showAiCleanupToggled(enabled);
  }

  /** A tray click the switch did not follow; said while idle, as the switch's toast is. */
  showAiCleanupRefused(text: string): void {
    if (this.state === 'idle') this.deps.overlay.showError(text);
  }

  setPttSuppressed(flag: boolean): void {
    this.pttSuppressed = flag;
  }

  /** Asks the sound server for its microphones; a failed answer keeps the last list. */
  private async refreshEndpoints(): Promise<CaptureEndpoint[]> {
    const list = await fetchCaptureEndpoints();
    if (list) this.knownEndpoints = list;
    return list ?? [];
  }

  private async ensureClientRuntimeInfo(): Promise<void> {
    if (this.clientRuntimeInfo) return;
    try {
      const info = await getClientRuntimeInfo();
      if (info && typeof info === 'object') this.clientRuntimeInfo = info as Record<string, unknown>;
    } catch {
      // asked again at the next start
    }
  }

  ensureConnection(): void {
    if (this.provider.isReady()) return;
    const mode = this.provider.mode;
    this.provider.connect(this.callbacks).catch(() => {
      if (mode === 'server') {
        log('warn', 'Preconnection failed; websocket auto-reconnect will retry');
      } else {
        log('warn', 'Preconnection failed; retrying in 5s');
        setTimeout(() => this.ensureConnection(), this.timings.reconnectRetryMs);
      }
    });
  }

  // ---- state ----

  private transition(to: RecorderState): boolean {
    const from = this.state;
    const ok =
      (from === 'idle' && to === 'recording') || (from === 'recording' && (to === 'processing' || to === 'idle')) ||
      (from === 'processing' && to === 'idle');
    if (!ok) {
      log('warn', `Ignored invalid state transition ${from} → ${to}`);
      return false;
    }
    this.state = to;
    log('info', 'State changed', { from, to });
    return true;
  }

  private finishRun(runId: number): void {
    if (runId === 0) return;
    this.history.clearPendingFor(runId);
    if (this.timedOutContext?.runId === runId) this.timedOutContext = null;
    if (this.activeRunId === runId) {
      this.activeRunId = 0;
      this.run.processingCancelable = false;
    }
  }

  resetToIdle(options: { keepOverlay?: boolean; preserveLateFinalContext?: boolean } = {}): void {
    log('info', 'Reset to idle', {
      fromState: this.state, keepOverlay: Boolean(options.keepOverlay), handsFreeMode: this.handsFreeMode,
      textInsertionInFlight: this.textInsertionInFlight,
    });
    this.clearProcessingTimeout();
    this.clearInsertionTimeout();
    this.clearHandsFreeTimer();
    this.levels.clearAutoCancelTimer();
    this.levels.invalidateProbes();
    this.deps.overlay.stopListeningTicker();
    // Without a payload: whatever ended the run (a card, a toast) is on screen now.
    this.deps.overlay.resetWarnings();
    this.deps.overlay.clearLive();
    this.restoreSystemMuteIfNeeded();
    this.startRecordingLock = false;
    this.handsFreeMode = false;
    this.textInsertionInFlight = false;
    Object.assign(this.run, {
      pendingStopWhileStarting: false, finalHandledInCurrentRun: false, settledByEmptyTranscript: false, processingCancelable: false,
      captureReadyPromise: null, finalReceivedAt: 0, appContext: null, textContext: null, selectionTooLong: false,
      currentPromptResolution: null, cachedProbeResult: null, recordStartPerf: 0,
    });
    this.history.clearPending();
    this.deps.focusTracker?.forget();
    this.levels.resetOnIdle();
    if (!options.preserveLateFinalContext) this.timedOutContext = null;
    this.transition('idle');
    if (!options.keepOverlay && !this.showNotSavedPending()) this.deps.overlay.hide();
  }

  // ---- key events ----

  private noteModifier(p: KeyEventPayload): void {
    const parts = typeof p.pttSetting === 'string' ? p.pttSetting.split('+') : [];
    this.lastPTTUpUsedModifier =
      p.altKey === true || p.ctrlKey === true || p.shiftKey === true ||
      parts.some((part) => /^(Alt|Control|Shift|Meta)/.test(part.trim()));
  }

  private eventContext(p: KeyEventPayload) {
    return {
      source: p.source ?? 'unknown', keycode: p.keycode, reason: p.reason, pttSetting: p.pttSetting,
      recorderState: this.state, handsFreeMode: this.handsFreeMode, pttSuppressed: this.pttSuppressed,
    };
  }

  handlePttDown(p: KeyEventPayload): void {
    log('debug', 'event:down', this.eventContext(p));
    this.noteModifier(p);
    if (this.pttSuppressed || this.handsFreeMode) {
      log('debug', 'event:down ignored', { ignoreReason: this.pttSuppressed ? 'ptt_suppressed' : 'hands_free_mode' });
      return;
    }
    if (this.state !== 'idle') {
      log('debug', 'event:down ignored', { ignoreReason: 'state_not_idle' });
      return;
    }
    log('info', 'event:down accepted -> startRecording');
    void this.startRecording();
  }

  handlePttUp(p: KeyEventPayload): void {
    log('debug', 'event:up', this.eventContext(p));
    this.lastPTTUpAt = Date.now();
    this.noteModifier(p);
    if (this.pttSuppressed || this.handsFreeMode) {
      log('debug', 'event:up ignored', { ignoreReason: this.pttSuppressed ? 'ptt_suppressed' : 'hands_free_mode' });
      return;
    }
    this.deferOrStop('event:up');
  }

  /** A release (or a second toggle) stops a recording, or waits for the start sequence to reach recording. */
  private deferOrStop(what: string): void {
    if (this.state === 'recording') {
      log('info', `${what} accepted -> stopRecording`);
      void this.stopRecording();
    } else if (this.startRecordingLock) {
      log('info', `${what} deferred — startRecording in progress`);
      this.run.pendingStopWhileStarting = true;
    } else {
      log('debug', `${what} ignored`, { ignoreReason: 'state_not_recording' });
    }
  }

  handleToggle(): void {
    log('debug', 'event:hands_free', this.eventContext({}));
    if (this.pttSuppressed) {
      log('debug', 'event:hands_free ignored', { ignoreReason: 'ptt_suppressed' });
      return;
    }
    const now = Date.now();
    if (now - this.lastToggleTime < this.timings.toggleCooldownMs) {
      log('debug', 'Ignored toggle request', { ignoreReason: 'cooldown' });
      return;
    }
    this.lastToggleTime = now;
    if (this.state === 'idle' && this.startRecordingLock) {
      // A second toggle while the microphone is still opening stops the run
      // as soon as it records, instead of leaving it open for five minutes.
      this.handsFreeMode = false;
      this.deferOrStop('toggle');
    } else if (this.state === 'idle') {
      this.handsFreeMode = true;
      this.pttSuppressed = true;
      setTimeout(() => (this.pttSuppressed = false), this.timings.toggleSuppressMs);
      log('info', 'toggle -> startRecording');
      void this.startRecording();
    } else if (this.state === 'recording') {
      this.handsFreeMode = false;
      log('info', 'toggle -> stopRecording');
      void this.stopRecording();
    } else {
      log('debug', 'Ignored toggle request', { ignoreReason: 'state_not_toggleable' });
    }
  }

  handleEscapeAction(p: { mode?: string; token?: number }): void {
    const token = typeof p.token === 'number' ? p.token : 0;
    switch (p.mode) {
      case 'cancel_recording':
        if (this.state === 'processing' && this.run.processingCancelable) void this.cancelProcessing(token);
        else void this.cancelRecording(token);
        break;
      case 'cancel_processing':
        void this.cancelProcessing(token);
        break;
      case 'dismiss_fallback':
        if (token === 0 || token !== this.activeFallbackToken) {
          log('debug', 'Ignored stale Esc fallback dismissal', { token, activeFallbackToken: this.activeFallbackToken });
          return;
        }
        log('info', 'Card dismissed with Esc');
        this.activeFallbackToken = 0;
        if (token === this.lateResultRunId) this.lateResultAbandoned = true;
        if (!this.overlayFree() || !this.showNotSavedPending()) this.deps.overlay.hide();
        break;
      case 'abandon_late_result':
        if (token === 0 || token !== this.lateResultRunId) {
          log('debug', 'Ignored stale Esc for late-result abandonment', { token });
          return;
        }
        log('info', 'User abandoned waiting for the late result');
        this.lateResultAbandoned = true;
        this.deps.overlay.hide();
        break;
      default:
        break;
    }
  }

  handleCardDismissed(p: { reason?: string; token?: number }): void {
    const token = typeof p.token === 'number' ? p.token : 0;
    log('info', 'Overlay reported a dismissed card', { reason: p.reason, token });
    this.deps.overlay.noteCardDismissed(token);
    if (token !== 0 && token === this.activeFallbackToken) {
      this.activeFallbackToken = 0;
      if (this.overlayFree()) this.showNotSavedPending();
    }
    if (token !== 0 && token === this.lateResultRunId) this.lateResultAbandoned = true;
  }

  // ---- cancel ----

  async cancelRecording(token: number, options: { showCanceled?: boolean; reason?: string } = {}): Promise<void> {
    const showCanceled = options.showCanceled ?? true;
    const reason = options.reason ?? 'user';
    if (this.state !== 'recording' || token === 0 || token !== this.activeRunId) {
      log('debug', 'Ignored recording cancellation', { state: this.state, token, activeRunId: this.activeRunId, reason });
      return;
    }
    if (!this.transition('processing')) return;
    this.history.markRunCanceled(token);
    this.run.finalHandledInCurrentRun = true;
    this.run.processingCancelable = false;
    this.deps.overlay.stopListeningTicker();
    this.restoreSystemMuteIfNeeded();
    this.run.recordedChunks = [];
    this.finishRun(token);
    this.provider.cancel();
    log('info', 'Recording canceled', { runId: token, mode: this.provider.mode, reason });
    if (showCanceled) this.deps.overlay.showCanceled();
    try {
      await this.deps.capture.stop();
    } catch {
      log('warn', 'Failed to stop capture while canceling');
    } finally {
      if (this.currentState() === 'processing' && this.activeRunId === 0) this.resetToIdle({ keepOverlay: showCanceled });
      if (this.provider.mode === 'server') this.ensureConnection();
    }
  }

  async cancelProcessing(token: number): Promise<void> {
    if (this.state !== 'processing' || token === 0 || token !== this.activeRunId || !this.run.processingCancelable) {
      log('debug', 'Ignored Esc processing cancellation', {
        state: this.state, token, activeRunId: this.activeRunId, processingCancelable: this.run.processingCancelable,
      });
      return;
    }
    const pending = this.history.getPending();
    this.clearProcessingTimeout();
    this.history.markRunCanceled(token);
    this.audioArchive.discard(token);
    if (this.timedOutContext?.runId === token) this.timedOutContext.settled = true;
    this.timedOutContext = null;
    this.run.processingCancelable = false;
    this.provider.cancel();
    this.run.recordedChunks = [];
    this.finishRun(token);
    if (pending?.runId === token) void this.history.discard(pending);
    log('info', 'Processing canceled by user', { runId: token, mode: this.provider.mode });
    this.deps.overlay.showCanceled();
    this.resetToIdle({ keepOverlay: true });
    if (this.provider.mode === 'server') this.ensureConnection();
  }

  // ---- start ----

  private notReadyMessage(): string {
    const mode = this.provider.mode;
    const reason = this.provider.notReadyReason?.();
    if (reason) return translate(reason);
    return translate(mode === 'server' ? 'recorder.serverDisconnected' : mode === 'local' ? 'recorder.modelNotDownloaded' : 'recorder.serviceNotReady');
  }

  async startRecording(): Promise<void> {
    if (this.state !== 'idle' || this.startRecordingLock || this.textInsertionInFlight || this.finalizingLateRunId !== 0) {
      log('debug', 'Ignored start-recording request', {
        state: this.state, locked: this.startRecordingLock, textInsertionInFlight: this.textInsertionInFlight,
        finalizingLateRunId: this.finalizingLateRunId,
      });
      return;
    }
    if (!this.provider.isReady()) {
      this.handsFreeMode = false;
      log('warn', 'Provider not ready; ignored start-recording request', { mode: this.provider.mode });
      this.deps.overlay.showError(this.notReadyMessage());
      this.ensureConnection();
      return;
    }
    if (this.timedOutContext) {
      const old = this.timedOutContext;
      this.timedOutContext = null;
      this.provider.cancel();
      this.finishRun(old.runId);
    }
    const runId = ++this.runSequence;
    this.activeRunId = runId;
    this.activeFallbackToken = 0;
    this.startRecordingLock = true;
    this.run.pendingStopWhileStarting = false;
    this.levels.resetMuteState();
    this.deps.overlay.showWaiting();
    void this.levels.checkConfiguredMicMuted(runId);
    let captureOpened = false;
    let resolveCaptureReady: () => void = () => undefined;
    try {
      const includeTextContext = this.settings.contextAwareWriting && this.settings.aiEnabled;
      let context: Record<string, unknown> | null = null;
      let captureFailed = false;
      try {
        context = (await getRecordingContext(includeTextContext)) as Record<string, unknown> | null;
      } catch {
        captureFailed = true;
      }
      if (!this.isRunCurrent(runId)) return;
      const appContext = context && typeof context.appContext === 'object' ? (context.appContext as Record<string, unknown>) : null;
      const probe = context && typeof context.probe === 'object' ? (context.probe as ProbeReport) : null;
      const rawTextContext = appContext?.textContext;
      const reading = readTextContext(rawTextContext);
      const textContext = reading.usable;
      if (appContext) {
        if (textContext) appContext.textContext = textContext;
        else delete appContext.textContext;
      }
      if (probe)
        log('info', 'Insertion probe cached at recording start', {
          probeId: probe.probeId, hwnd: probe.hwnd, focusHwnd: probe.focusHwnd, editable: probe.editable,
          process: probe.process, verdict: probe.verdict,
        });
      let routing: PromptRouting | null = null;
      try {
        routing = cleanupServices().resolvePrompt({ appContext, textContext });
      } catch (error) {
        log('warn', 'Prompt routing failed; the server uses its own prompt', { error: String(error) });
      }
      log('info', 'Recording started', {
        micId: this.settings.micId || 'default', preset: routing?.presetId || routing?.presetName || 'none',
        appContext: summarizeApp(appContext), promptRouting: routing && { ...routing, systemPrompt: undefined },
        textContext: describeTextContextCapture({
          featureOn: this.settings.contextAwareWriting, aiOn: this.settings.aiEnabled, captureFailed,
          diag: appContext?.textContextDiag as TextContextCaptureInput['diag'], raw: rawTextContext, usable: textContext,
        }),
        targetCapture: this.deps.focusTracker?.capture(true),
      });
      if (routing) addRuntimeEvent('info', 'personalization', 'Prompt routing resolved', { ...routing, systemPrompt: undefined });

      this.run = {
        ...freshRun(), appContext, textContext, selectionTooLong: reading.selectionTooLong, currentPromptResolution: routing,
        cachedProbeResult: probe, pendingStopWhileStarting: this.run.pendingStopWhileStarting,
      };
      this.lateResultAbandoned = false;
      this.lateResultRunId = 0;
      this.levels.resetLevels();
      this.bars = newWaveBarState(this.deps.overlay.barCount(), 3);
      const aiConfig: RunAiConfig = {
        workMode: this.provider.mode, aiEnabled: this.settings.aiEnabled, aiMinDurationSec: this.settings.aiMinDurationSec,
        serverAiSource: await loadServerAiSource().catch(() => getServerAiSource()),
      };
      if (!this.isRunCurrent(runId)) return;
      this.run.currentAiConfig = aiConfig;
      this.run.currentOperationId = `${runId}-${Date.now().toString(36)}`;
      const options: RunStartOptions = {
        runId, operationId: this.run.currentOperationId, aiConfig,
        systemPrompt: this.settings.aiEnabled && routing ? routing.systemPrompt : undefined, disableAi: !this.settings.aiEnabled,
        aiMinDurationSec: this.settings.aiMinDurationSec, clientMeta: this.clientRuntimeInfo, appContext, textContext,
        hotwords: this.settings.hotwords.length > 0 ? this.settings.hotwords : undefined,
        language: this.settings.language || undefined, streamingDisplay: this.settings.streamingDisplay,
      };

      this.run.captureReadyPromise = new Promise<void>((r) => (resolveCaptureReady = r));
      const openMic = (deviceId: string) =>
        this.deps.capture
          .open(deviceId, (chunk) => this.onChunk(runId, chunk), (frame) => this.onFrame(runId, frame), this.settings.noiseSuppression)
          .then((result) => {
            captureOpened = true;
            opened = result;
          });
      let opened: CaptureResult | null = null;
      let plan: MicrophonePlan = { deviceId: '', reason: 'default' };
      let devices: WebDevice[] | null = null;
      const [, , selectionAiConfig] = await Promise.all([
        this.provider.connect(this.callbacks),
        (async () => {
          // The sound server may be slow or silent: the plan uses the last list it gave.
          plan = await planForRun(this.settings.micId, undefined, this.knownEndpoints);
          await openMic(plan.deviceId);
          // Labels show only once a capture is open: plan again with them.
          if (plan.reason === 'unmapped' && this.isRunCurrent(runId)) {
            devices = await listWebDevices();
            const again = await planForRun(this.settings.micId, devices, this.knownEndpoints);
            if (again.reason === 'virtual_avoided') {
              await this.deps.capture.stop();
              await openMic(again.deviceId);
            }
            plan = again;
          }
        })(),
        this.settings.aiEnabled ? loadSelectionEditAiConfig(textContext) : Promise.resolve(null),
      ]);
      resolveCaptureReady();
      if (plan.reason !== 'default' && plan.reason !== 'explicit') {
        const detail = { reason: plan.reason, avoided: plan.avoidedName, chosen: plan.chosenName };
        if (plan.reason === 'virtual_avoided') log('info', 'System default microphone is a virtual device; using a real microphone instead', detail);
        else log('warn', 'System default microphone is a virtual device; no real microphone to switch to', detail);
      }
      if (!this.isRunCurrent(runId)) {
        await this.deps.capture.stop().catch(() => undefined);
        return;
      }
      // Which microphone this is matters only for warnings and the reminder: it must not delay the start.
      const capture = (opened as CaptureResult | null) ?? { deviceId: '', groupId: '', label: '' };
      const knownDevices = devices as WebDevice[] | null;
      this.activeMic = { label: capture.label, isVirtual: null };
      const micKnown = Promise.all([knownDevices ?? listWebDevices(), this.refreshEndpoints()]);
      if (selectionAiConfig) {
        aiConfig.selectionAiOverride = true;
        options.selectionAiConfig = selectionAiConfig;
        addRuntimeEvent('info', 'ai', 'Selection edit uses its own AI service', { provider: selectionAiConfig.provider, model: selectionAiConfig.model });
      }
      if (!(await this.provider.start(options))) throw new Error('sendStart failed');
      log('info', 'Start sent; audio capture beginning');
      this.run.recordStartPerf = this.perfNow();
      if (!this.transition('recording')) {
        this.startRecordingLock = false;
        this.provider.cancel();
        this.finishRun(runId);
        await this.deps.capture.stop().catch(() => undefined);
        this.resetToIdle();
        if (this.provider.mode === 'server') this.ensureConnection();
        return;
      }
      this.startRecordingLock = false;
      void this.applyStreamingActive();
      this.deps.overlay.startListeningTicker(runId);
      void micKnown.then(([named, endpoints]) => {
        if (!this.isRunCurrent(runId) || this.state !== 'recording') return;
        this.activeMic = describeActiveMic(capture, named, endpoints);
        this.showMicSourceReminder(capture, named, plan);
        void this.levels.checkMicMuted(this.activeMic.label || null, runId);
      });
      this.scheduleSystemMuteIfEnabled();
      if (this.handsFreeMode) this.startHandsFreeTimers(runId);
      if (this.run.pendingStopWhileStarting) {
        this.run.pendingStopWhileStarting = false;
        log('info', 'PTT released during initialization; stopping immediately');
        await this.stopRecording();
      }
    } catch (error) {
      resolveCaptureReady();
      if (!this.isRunCurrent(runId)) {
        log('info', 'Start failed for a stale run; ignored');
        if (captureOpened) await this.deps.capture.stop().catch(() => undefined);
        return;
      }
      const text = errorText(error);
      this.startRecordingLock = false;
      this.run.pendingStopWhileStarting = false;
      this.restoreSystemMuteIfNeeded();
      log('error', 'Failed to start recording', { error: text });
      await this.deps.capture.stop().catch(() => undefined);
      this.finishRun(runId);
      this.provider.cancel();
      // The platform's own errors for a denied, missing or vanished microphone say so without the word.
      const micProblem = /麦克风|microphone|audio|permission|notallowed|notfound|notreadable|overconstrained|device/i.test(text);
      this.deps.overlay.showError(translate(micProblem ? 'recorder.microphoneUnavailable' : 'recorder.startFailed'));
      this.resetToIdle({ keepOverlay: true });
      if (this.provider.mode === 'server') this.ensureConnection();
    }
  }

  /** Tells the user which microphone they are speaking into whenever it is not the one of the last run. */
  private showMicSourceReminder(capture: CaptureResult, devices: WebDevice[], plan: MicrophonePlan): void {
    const source = micSourceIdentity(capture, this.settings.micId, devices);
    let { identity, label } = source;
    if (plan.reason === 'virtual_avoided') {
      identity += ':avoided-virtual';
      label = translate('mic.avoidedVirtualHint', { device: label });
    }
    if (identity === this.lastMicSourceIdentity) return;
    this.lastMicSourceIdentity = identity;
    this.deps.overlay.showMicSourceHint({ mode: source.mode, label });
    log('info', 'Input source reminder shown', { identity, label });
  }

  /** Live text shows only for a cloud service that streams in its current configuration. */
  private async applyStreamingActive(): Promise<void> {
    // The other modes have no live path: no reason to ask the store on every start.
    if (this.provider.mode !== 'cloud_api') return this.deps.overlay.setStreamingActive(false);
    try {
      const [on, asrProvider, workspaceId] = await Promise.all([
        getSetting<boolean>('streamingDisplayEnabled', false), getSetting<string>('cloudAsr.provider', 'doubao_v2'),
        getSetting<string>('cloudAsr.qwen.workspaceId', ''),
      ]);
      if (this.state !== 'recording') return;
      this.deps.overlay.setStreamingActive(on === true && this.provider.mode === 'cloud_api' && hasUsableLivePath(asrProvider, workspaceId));
    } catch {
      // live text is a nicety; the recording goes on without it
    }
  }

  private onChunk(runId: number, chunk: Uint8Array): void {
    if (!this.isRunCurrent(runId)) return;
    this.run.recordedChunks.push(chunk.slice());
    this.provider.sendAudio(chunk);
  }

  private onFrame(runId: number, frame: Int16Array): void {
    if (!this.isRunCurrent(runId)) return;
    this.run.audioSentSamples += frame.length;
    this.deps.overlay.pushListeningBars(barHeights(frame, this.bars, { barCount: this.deps.overlay.barCount(), minHeight: 3, maxHeight: 18 }));
    this.levels.onFrame(frame);
  }

  /** What a run took at its start, for the steps that may outlive its processing state. */
  private currentRunContext() {
    const r = this.run;
    return {
      appContext: r.appContext, probe: r.cachedProbeResult, textContext: r.textContext, selectionTooLong: r.selectionTooLong,
      routing: r.currentPromptResolution,
    };
  }

  /** What the overlay shows: the monotonic wall time while recording, the audio's length once it stopped. */
  getLiveElapsedSec(): number {
    if (this.state === 'recording') return (this.perfNow() - this.run.recordStartPerf) / 1000;
    return this.audioDurationSec();
  }

  private audioDurationSec(): number {
    return this.run.audioSentSamples / SAMPLE_RATE;
  }

  // ---- stop ----

  async stopRecording(): Promise<void> {
    if (this.state !== 'recording') {
      log('debug', 'Ignored stop-recording request', { state: this.state });
      return;
    }
    const runId = this.activeRunId;
    this.levels.clearAutoCancelTimer();
    const ready = this.run.captureReadyPromise;
    if (ready) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([ready, new Promise<void>((r) => (timer = setTimeout(r, this.timings.captureReadyWaitMs)))]);
      clearTimeout(timer);
      this.run.captureReadyPromise = null;
    }
    if (this.state !== 'recording' || !this.isRunCurrent(runId)) return;
    this.deps.overlay.stopListeningTicker();
    log('info', 'Recording stopped');
    try {
      await this.deps.capture.stop();
    } catch (error) {
      log('error', 'Failed to stop audio capture', { error: String(error) });
    }
    if (this.state !== 'recording' || !this.isRunCurrent(runId)) return;
    this.restoreSystemMuteIfNeeded();
    const audioSec = this.audioDurationSec();
    const wallSec = this.run.recordStartPerf > 0 ? (this.perfNow() - this.run.recordStartPerf) / 1000 : audioSec;
    this.run.wallTimeAtStopSec = wallSec;
    if (wallSec > 1 && (audioSec / wallSec > 2 || audioSec / wallSec < 0.3))
      log('warn', 'Unexpected audio byte count; sample rate may not match', { audioSec, wallSec, samples: this.run.audioSentSamples });
    if (audioSec < MIN_AUDIO_SEC) {
      log('info', 'Recording shorter than 0.5s; canceled provider and discarded audio', { audioSec });
      this.provider.cancel();
      this.finishRun(runId);
      this.resetToIdle();
      if (this.provider.mode === 'server') this.ensureConnection();
      return;
    }
    const stopPolicy = cleanupServices().stopPolicy(this.run.currentAiConfig ?? null, audioSec);
    const aiAllowed = stopPolicy.allowCall;
    const stopAccepted = await this.provider.stop({
      pttHoldMs: wallSec * 1000, disableAi: stopPolicy.disableAi, aiPolicy: stopPolicy, audioStats: this.levels.summary(),
    });
    log('info', 'Stop sent', {
      audioSec, pttHoldMs: Math.round(wallSec * 1000), aiMinDurationSec: this.run.currentAiConfig?.aiMinDurationSec || undefined,
      skipAiForShortSpeech: stopPolicy.reason === 'duration_below_min' || undefined, stopAccepted,
    });
    if (!this.transition('processing')) {
      this.finishRun(runId);
      this.resetToIdle();
      return;
    }
    this.run.processingCancelable = true;
    this.audioArchive.begin(runId, [...this.run.recordedChunks]);
    if (!stopAccepted) {
      await this.failRunWithoutResult(runId, {
        failReasonCode: 'connection_lost', failReason: translate('recorder.connectionLost'),
        title: translate('recorder.connectionLostTitle'), detail: translate('recorder.connectionLostDetail'),
      });
      return;
    }
    const timeoutMs = computeProcessingTimeoutMs(audioSec, this.provider.mode);
    log('info', 'Entered processing', { audioSec, timeoutMs, mode: this.provider.mode, audioStats: this.levels.summary() });
    this.deps.overlay.showThinking(audioSec, runId, { ai: aiAllowed && !stopPolicy.cleanupUnavailable, aiUnavailable: stopPolicy.cleanupUnavailable === true });
    this.armProcessingTimeout(runId, timeoutMs);
  }

  // ---- processing time-out and late results ----

  private armProcessingTimeout(runId: number, timeoutMs: number, extensions = 0): void {
    this.clearProcessingTimeout();
    this.processingTimeoutId = setTimeout(() => this.onProcessingTimeout(runId, timeoutMs, extensions), timeoutMs);
  }

  private onProcessingTimeout(runId: number, timeoutMs: number, extensions: number): void {
    this.processingTimeoutId = null;
    if (this.state !== 'processing' || !this.isRunCurrent(runId)) return;
    if (this.textInsertionInFlight) {
      if (extensions < this.timings.insertionExtensions) {
        log('warn', 'Processing timed out while text insertion is active; extending wait', {
          runId, extension: extensions + 1, extendByMs: this.timings.insertionExtensionMs,
        });
        this.armProcessingTimeout(runId, this.timings.insertionExtensionMs, extensions + 1);
      } else {
        this.onInsertionStuck(runId);
      }
      return;
    }
    const audioSec = this.audioDurationSec();
    const context: TimedOutRunContext = {
      runId, timedOutAt: Date.now(), settled: false, audioDurationSec: audioSec, wallTimeSec: this.run.wallTimeAtStopSec,
      ...this.currentRunContext(),
    };
    this.timedOutContext = context;
    this.lateResultAbandoned = false;
    this.lateResultRunId = runId;
    log('warn', 'Processing timed out; waiting out the late-final grace period', {
      audioSec, timeoutMs, lateFinalGraceMs: this.timings.lateFinalGraceMs,
    });
    this.deps.overlay.showAwaitingLateResult(runId);
    setTimeout(() => void this.onLateGraceOver(context), this.timings.lateFinalGraceMs);
    this.resetToIdle({ preserveLateFinalContext: true, keepOverlay: true });
  }

  private async onLateGraceOver(context: TimedOutRunContext): Promise<void> {
    if (context.settled) return;
    context.settled = true;
    if (this.timedOutContext === context) {
      this.timedOutContext = null;
      this.provider.cancel();
      if (this.provider.mode === 'server') this.ensureConnection();
    }
    const failure = {
      failReasonCode: 'processing_timeout', failReason: translate('recorder.processingTimeout'),
      title: translate('recorder.processingTimeoutTitle'), detail: translate('recorder.processingTimeoutDetail'),
    };
    if (!this.lateResultAbandoned && this.isRunCurrent(context.runId)) {
      await this.failRunWithCard(context.runId, failure, context);
    } else {
      await this.history.writeFailedRun(this.failedRunRecord(context.runId, failure, context));
    }
    this.finishRun(context.runId);
    if (this.lateResultRunId === context.runId) {
      this.lateResultRunId = 0;
      this.lateResultAbandoned = false;
    }
    if (this.overlayFree()) this.showNotSavedPending();
  }

  private clearProcessingTimeout(): void {
    if (this.processingTimeoutId) clearTimeout(this.processingTimeoutId);
    this.processingTimeoutId = null;
  }

  private clearInsertionTimeout(): void {
    if (this.insertionTimeoutId) clearTimeout(this.insertionTimeoutId);
    this.insertionTimeoutId = null;
  }

  // ---- provider callbacks ----

  private buildProviderCallbacks(): ProviderCallbacks {
    return {
      // Display only: the result comes from the final, never from running text.
      onPartialASR: (text) => {
        if (this.state === 'recording') this.deps.overlay.setStreamingText(text);
      },
      onASR: (event) => this.onAsr(event),
      onFinal: (result) => void this.onFinal(result),
      onDone: () => void this.onDone(),
      onError: (message) => void this.onProviderError(message),
    };
  }

  private onAsr(event: AsrEvent): void {
    if (this.state !== 'processing' || this.run.finalHandledInCurrentRun || event.text.trim() !== '') return;
    const runId = this.activeRunId;
    if (!this.isRunCurrent(runId)) return;
    this.run.finalHandledInCurrentRun = true;
    this.run.settledByEmptyTranscript = true;
    this.clearProcessingTimeout();
    const silent = this.levels.hasSilenceEvidence();
    const audioSec = this.audioDurationSec();
    this.deps.overlay.showNoSpeech(silent ? 'silent' : 'no_text', {
      reason: 'asr_empty', mode: this.provider.mode, audioSec: Math.round(audioSec * 10) / 10, asrMs: event.asrMs,
      audioChunks: this.run.recordedChunks.length, silenceProven: silent, peakAmplitude: this.levels.roundedPeakAmplitude(), runId,
    });
    if (!silent) log('warn', 'ASR returned no text and there is no silence evidence');
    void this.history
      .writeFailedRun({
        runId, audioDurationSec: audioSec, wallTimeSec: this.run.wallTimeAtStopSec, asrMs: event.asrMs,
        asrDurationSec: event.durationSec > 0 ? event.durationSec : undefined,
        failReason: translate('recorder.noTranscript'), failReasonCode: 'no_transcript', historyMeta: this.historyMetadata(this.currentRunContext()),
        aiSource: event.aiSource, aiStatus: event.aiStatus,
      })
      .finally(() => {
        if (!this.isRunCurrent(runId)) return;
        this.finishRun(runId);
        if (this.state === 'processing') this.resetToIdle({ keepOverlay: true });
      });
  }

  /** The capture ends before the user let go: the provider's session is over. */
  private endRecordingEarly(): void {
    this.deps.overlay.stopListeningTicker();
    void this.deps.capture.stop().catch(() => undefined);
    this.restoreSystemMuteIfNeeded();
    this.run.wallTimeAtStopSec = (this.perfNow() - this.run.recordStartPerf) / 1000;
    this.transition('processing');
  }

  /**
   * The server closed the session while the user was still speaking. The
   * connection itself is fine, so this is the server's ending, not a lost
   * connection; what was recorded so far is kept for a retry from history.
   */
  private async onSessionEndedWhileRecording(): Promise<void> {
    const runId = this.activeRunId;
    if (!this.isRunCurrent(runId)) return;
    log('warn', 'The server ended the session during the recording; keeping the recording', { runId, audioSec: this.audioDurationSec() });
    this.run.finalHandledInCurrentRun = true;
    this.run.processingCancelable = false;
    void this.deps.overlay.disarmEscape();
    this.endRecordingEarly();
    const audioSec = this.audioDurationSec();
    if (audioSec >= MIN_AUDIO_SEC && this.run.recordedChunks.length > 0) {
      this.audioArchive.ensure(runId, this.run.recordedChunks);
      await this.failRunWithCard(runId, {
        title: translate('recorder.protocolIncompleteTitle'), detail: translate('recorder.protocolIncompleteDetail'),
        failReason: translate('record.providerFailed'), failReasonCode: 'provider_failed',
      });
    } else {
      this.deps.overlay.showError(translate('recorder.protocolIncompleteTitle'));
    }
    if (this.isRunCurrent(runId)) {
      this.finishRun(runId);
      this.resetToIdle({ keepOverlay: true });
    }
  }

  private async onDone(): Promise<void> {
    if (this.state === 'recording') return this.onSessionEndedWhileRecording();
    if (this.state !== 'processing' || this.run.finalHandledInCurrentRun || this.textInsertionInFlight) return;
    const runId = this.activeRunId;
    this.clearProcessingTimeout();
    if (this.audioArchive.has(runId)) {
      log('warn', 'Provider finished without any result; saving audio to history');
      const failing = this.failRunWithCard(runId, {
        title: translate('recorder.protocolIncompleteTitle'), detail: translate('recorder.protocolIncompleteDetail'),
        failReason: translate('record.providerFailed'), failReasonCode: 'provider_failed',
      });
      this.finishRun(runId);
      this.resetToIdle({ keepOverlay: true });
      await failing;
    } else {
      this.finishRun(runId);
      this.resetToIdle();
    }
  }

  private async onProviderError(message: string): Promise<void> {
    const runId = this.activeRunId;
    if (!this.isRunCurrent(runId) || (this.state !== 'recording' && this.state !== 'processing')) {
      addRuntimeEvent('warn', 'backend', 'Ignored error callback from a stale session', { message });
      return;
    }
    if (this.state === 'processing' && this.run.finalReceivedAt > 0) {
      // The result is in hand: a session that fails or drops after it still
      // ends as that result, pasted once and written once.
      addRuntimeEvent('warn', 'backend', 'Ignored an error after the final result; finishing the run with that result', { message, runId });
      return;
    }
    const mapped = classifyProviderError(message);
    addRuntimeEvent('error', 'backend', message);
    this.clearProcessingTimeout();
    this.run.processingCancelable = false;
    void this.deps.overlay.disarmEscape();
    this.run.finalHandledInCurrentRun = true;
    if (this.state === 'recording') this.endRecordingEarly();
    const audioSec = this.audioDurationSec();
    const localised = mapped.message;
    if (audioSec >= MIN_AUDIO_SEC && this.run.recordedChunks.length > 0) this.audioArchive.ensure(runId, this.run.recordedChunks);
    if (audioSec >= MIN_AUDIO_SEC) {
      await this.failRunWithCard(runId, {
        title: translate('recorder.recognitionFailedTitle'), detail: localised, failReason: mapped.detail || mapped.message,
        failReasonCode: failureReasonCodeFor(message),
      });
    } else {
      this.deps.overlay.showError(localised);
    }
    if (this.isRunCurrent(runId)) {
      this.finishRun(runId);
      this.resetToIdle({ keepOverlay: true });
    } else if (this.state === 'processing' && this.activeRunId === 0) {
      this.resetToIdle({ keepOverlay: true });
    }
  }

  // ---- final result ----

  private async onFinal(result: FinalResult): Promise<void> {
    if (this.state !== 'processing') {
      const context = this.timedOutContext;
      if (!context || !this.isRunCurrent(context.runId) || Date.now() - context.timedOutAt > this.timings.lateFinalGraceMs) return;
      context.settled = true;
      this.timedOutContext = null;
      log('warn', 'Received a late final result for a timed-out session', {
        timedOutAt: context.timedOutAt, lateByMs: Date.now() - context.timedOutAt, durationSec: result.durationSec,
        asrMs: result.asrMs, llmMs: result.llmMs,
      });
      this.provider.cancel();
      if (this.provider.mode === 'server') this.ensureConnection();
      this.finalizingLateRunId = context.runId;
      if (this.lateResultAbandoned) log('info', 'Late final arrived after the user abandoned it; saving without inserting');
      try {
        await this.processFinalResult(result, context, true, 'late_after_timeout');
      } finally {
        if (this.finalizingLateRunId === context.runId) this.finalizingLateRunId = 0;
        if (this.lateResultRunId === context.runId) {
          this.lateResultRunId = 0;
          this.lateResultAbandoned = false;
        }
        if (this.overlayFree()) this.showNotSavedPending();
      }
      return;
    }
    if (this.run.finalHandledInCurrentRun) {
      if (this.run.settledByEmptyTranscript && result.asrText.trim() === '') return;
      log('warn', 'Ignored duplicate final result');
      return;
    }
    this.run.finalHandledInCurrentRun = true;
    this.clearProcessingTimeout();
    this.run.finalReceivedAt = Date.now();
    const context: TimedOutRunContext = {
      runId: this.activeRunId, timedOutAt: 0, settled: true, audioDurationSec: this.audioDurationSec(),
      wallTimeSec: this.run.wallTimeAtStopSec, ...this.currentRunContext(),
    };
    await this.processFinalResult(result, context, false, 'processing');
  }

  /** A preset switched by key is announced only while idle; a recording keeps the overlay to itself. */
  showPresetSwitched(name: string): void {
    if (this.state === 'idle') this.deps.overlay.showPresetSwitched(name);
  }

  private async processFinalResult(result: FinalResult, context: TimedOutRunContext, allowWhileIdle: boolean, source: string): Promise<void> {
    const runId = context.runId;
    if (!this.isRunCurrent(runId)) return;
    const choice = chooseBaseText({
      asrText: result.asrText, llmText: result.llmText, contextApplied: result.contextApplied,
      textContext: context.textContext, selectionTooLong: context.selectionTooLong,
    });
    let text = choice.baseText;
    if (choice.selectedEditWasApplied) {
      const base = choice.baseText;
      try {
        text = await cleanupServices().postProcessText(base, choice.rawAsr, this.provider.mode);
      } catch (error) {
        log('warn', 'Text post-processing failed', { error: String(error) });
        if (base.trim() !== '') this.showFallbackAndReset(base, 'text_transform_failed', runId);
        else {
          this.deps.overlay.showNoSpeech('no_text', { reason: 'final_empty', runId });
          this.finishRun(runId);
          if (this.state === 'processing') this.resetToIdle({ keepOverlay: true });
        }
        return;
      }
    }
    if (!this.isRunCurrent(runId)) return;
    const hasText = text.trim() !== '';
    log('info', 'Final result received', {
      runId, hasText, asrMs: result.asrMs, llmMs: result.llmMs, durationSec: result.durationSec,
      audioSec: context.audioDurationSec, textLen: text.length, source, contextApplied: result.contextApplied,
    });
    const written = await this.history.writeFinalRun({
      runId, result, textToPaste: text, hasText, audioDurationSec: context.audioDurationSec,
      wallTimeSec: context.wallTimeSec || context.audioDurationSec, mode: () => this.provider.mode,
      isRunCurrent: () => this.isRunCurrent(runId), metadata: () => this.historyMetadata(context),
    });
    if (written.aborted) return;
    if (!this.isRunCurrent(runId)) {
      if (written.artifact && this.history.isRunCanceled(runId)) await this.history.discard(written.artifact);
      return;
    }
    if (!hasText) {
      if (result.asrText.trim() !== '') {
        log('warn', 'Text processing emptied the transcript');
        this.deps.overlay.showFailureCard({
          title: translate('recorder.emptyAfterProcessingTitle'), detail: translate('recorder.emptyAfterProcessingDetail'),
          recovery: written.artifact?.audioFilePath ? 'history' : 'none', token: runId,
        });
        this.activeFallbackToken = runId;
      } else {
        const silent = this.levels.hasSilenceEvidence();
        this.deps.overlay.showNoSpeech(silent ? 'silent' : 'no_text', {
          reason: 'final_empty', mode: this.provider.mode, audioSec: context.audioDurationSec, asrMs: result.asrMs,
          llmMs: result.llmMs, asrLen: result.asrText.length, llmLen: result.llmText.length, asrHadText: false,
          silenceProven: silent, peakAmplitude: this.levels.roundedPeakAmplitude(), runId,
        });
      }
      this.finishRun(runId);
      if (this.state === 'processing') this.resetToIdle({ keepOverlay: true });
      return;
    }
    void this.updatePersonalizationFromFinal(runId, text, context);
    if (!choice.pasteAllowed) {
      // Pasting would replace the whole selection with an edit of the part the edit could see.
      log('warn', 'Selection too long to edit; showing the result instead of pasting', { runId });
      if (allowWhileIdle && this.lateResultAbandoned && this.lateResultRunId === runId) {
        this.deps.overlay.hide();
        this.finishRun(runId);
      } else {
        this.showFallbackAndReset(text, 'selection_too_long', runId);
      }
      return;
    }
    this.textInsertionInFlight = true;
    this.textBeingInserted = text;
    this.armInsertionTimeout(runId);
    try {
      await this.handleTextInsertion(text, context, allowWhileIdle);
    } catch (error) {
      if (this.isRunCurrent(runId)) {
        log('error', 'Text insertion threw; showing fallback card', { error: String(error) });
        this.showFallbackAndReset(text, 'paste_exception', runId);
      }
    } finally {
      this.clearInsertionTimeout();
      this.textInsertionInFlight = false;
      this.textBeingInserted = '';
    }
  }

  private armInsertionTimeout(runId: number): void {
    this.clearInsertionTimeout();
    this.insertionTimeoutId = setTimeout(() => {
      if (this.textInsertionInFlight && this.isRunCurrent(runId)) this.onInsertionStuck(runId, this.timings.insertionTimeoutMs);
    }, this.timings.insertionTimeoutMs);
  }

  private onInsertionStuck(runId: number, waitedMs?: number): void {
    const text = this.textBeingInserted;
    log('error', 'Text insertion never finished; handing the text back to the user', { runId, waitedMs, textLen: text.length });
    this.textInsertionInFlight = false;
    this.clearInsertionTimeout();
    this.clearProcessingTimeout();
    if (text.trim() !== '') this.showFallbackAndReset(text, 'insertion_timeout', runId);
    else {
      this.finishRun(runId);
      this.resetToIdle();
    }
  }

  private async handleTextInsertion(text: string, context: TimedOutRunContext, allowWhileIdle: boolean): Promise<void> {
    const runId = context.runId;
    if (!this.isRunCurrent(runId)) return;
    if (this.state !== 'processing' && !allowWhileIdle) {
      log('warn', 'Skipped text insertion because state is no longer processing');
      return;
    }
    if (allowWhileIdle && this.lateResultAbandoned && this.lateResultRunId === runId) {
      log('warn', 'Skipped text insertion because the user abandoned this late result');
      this.deps.overlay.hide();
      this.finishRun(runId);
      return;
    }
    if (this.state === 'processing') this.clearProcessingTimeout();
    const outcome = await insertText(text, {
      runId, probeResult: context.probe, finalReceivedAt: this.run.finalReceivedAt, protectClipboard: this.settings.protectClipboard,
      isCurrent: () => this.isRunCurrent(runId),
      waitForModifierRelease: () => this.waitForModifierRelease(),
      beforeIrreversiblePaste: async () => {
        this.run.processingCancelable = false;
        await this.deps.overlay.disarmEscape();
      },
    });
    if (outcome.kind === 'stale') return;
    if (outcome.kind === 'fallback') {
      this.showFallbackAndReset(text, outcome.reason, runId);
      return;
    }
    this.finishRun(runId);
    if (this.state === 'processing') this.resetToIdle();
    else this.deps.overlay.hide();
  }

  private async waitForModifierRelease(): Promise<void> {
    const since = Date.now() - this.lastPTTUpAt;
    if (!this.lastPTTUpUsedModifier || since >= this.timings.modifierSettleMs) return;
    const waitMs = this.timings.modifierSettleMs - since;
    log('info', 'Waiting for modifier keys to settle before inserting text', { waitMs, lastPTTUpAt: this.lastPTTUpAt });
    await new Promise((r) => setTimeout(r, waitMs));
  }

  private showFallbackAndReset(text: string, reason: string, runId: number): void {
    if (!this.isRunCurrent(runId)) return;
    log('info', 'Showing fallback card', { runId, reason, textLen: text.length, stateBeforeReset: this.state });
    this.activeFallbackToken = runId;
    this.deps.overlay.showResultCard(text, reason, runId);
    this.finishRun(runId);
    if (this.state === 'processing') this.resetToIdle({ keepOverlay: true });
  }

  // ---- failures ----

  private historyMetadata(run: { appContext: Record<string, unknown> | null; routing?: PromptRouting | null }): HistoryMetadata {
    const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
    const { appContext, routing } = run;
    return {
      appId: str(routing?.appId), appName: str(routing?.appName),
      windowTitle: str(appContext?.windowTitle), processName: str(appContext?.processName),
      windowClass: str(appContext?.windowClass), promptPresetId: str(routing?.presetId),
      promptPresetName: str(routing?.presetName), promptRuleId: str(routing?.promptRuleId),
      promptSummary: str(routing?.summary), workMode: this.provider.mode,
    };
  }

  private async updatePersonalizationFromFinal(runId: number, text: string, context: TimedOutRunContext): Promise<void> {
    if (text.trim() === '' || !this.isRunCurrent(runId)) return;
    const appId = buildStatsAppId(context.appContext, context.routing?.appId);
    try {
      const stats = await cleanupServices().recordSessionStats(appId, text.length);
      if (!this.isRunCurrent(runId)) return;
      addRuntimeEvent('info', 'personalization', 'session stats recorded', {
        appId, appName: context.routing?.appName, wordCount: text.length, totalWords: stats.totalWords, totalSessions: stats.totalSessions,
      });
    } catch (error) {
      addRuntimeEvent('warn', 'personalization', 'failed to record session stats', { error: String(error) });
    }
  }

  private failedRunRecord(runId: number, failure: FailureInfo, context?: TimedOutRunContext) {
    return {
      runId, audioDurationSec: context?.audioDurationSec ?? this.audioDurationSec(),
      wallTimeSec: context?.wallTimeSec ?? this.run.wallTimeAtStopSec, failReason: failure.failReason,
      failReasonCode: failure.failReasonCode, historyMeta: this.historyMetadata(context ?? this.currentRunContext()),
    };
  }

  private async failRunWithCard(runId: number, failure: FailureInfo, context?: TimedOutRunContext): Promise<void> {
    const current = this.isRunCurrent(runId);
    if (current) {
      this.activeFallbackToken = runId;
      this.deps.overlay.showFailureCard({ title: failure.title, detail: failure.detail, recovery: 'unknown', token: runId });
    }
    const recovery = await this.history.writeFailedRun(this.failedRunRecord(runId, failure, context));
    if (current) this.deps.overlay.updateFailureRecovery(recovery, runId);
  }

  private async failRunWithoutResult(runId: number, failure: FailureInfo): Promise<void> {
    this.clearProcessingTimeout();
    this.run.processingCancelable = false;
    log('warn', 'Run failed without any result', { runId, audioSec: this.audioDurationSec(), failReasonCode: failure.failReasonCode, mode: this.provider.mode });
    this.provider.cancel();
    if (this.provider.mode === 'server') this.ensureConnection();
    await this.failRunWithCard(runId, failure);
    if (this.isRunCurrent(runId)) {
      this.finishRun(runId);
      this.resetToIdle({ keepOverlay: true });
    }
  }

  // ---- hands-free limit and system mute ----

  private startHandsFreeTimers(runId: number): void {
    this.clearHandsFreeTimer();
    this.handsFreeTimerId = setTimeout(() => {
      if (this.state !== 'recording' || !this.handsFreeMode || !this.isRunCurrent(runId)) return;
      log('warn', 'Hands-free recording is approaching the five-minute limit');
      this.deps.overlay.showTimeoutWarning();
      this.handsFreeTimerId = setTimeout(() => {
        if (this.state !== 'recording' || !this.handsFreeMode || !this.isRunCurrent(runId)) return;
        log('warn', 'Hands-free recording reached five minutes and stopped automatically');
        void this.stopRecording();
      }, this.timings.handsFreeStopLeadMs);
    }, this.timings.handsFreeWarningMs);
  }

  private clearHandsFreeTimer(): void {
    if (this.handsFreeTimerId) clearTimeout(this.handsFreeTimerId);
    this.handsFreeTimerId = null;
  }

  private scheduleSystemMuteIfEnabled(): void {
    if (!this.settings.muteSystemAudio) return;
    if (this.systemMuteTimerId) clearTimeout(this.systemMuteTimerId);
    this.systemMuteTimerId = setTimeout(() => {
      this.systemMuteTimerId = null;
      if (this.state !== 'recording' || this.systemMuteApplied) return;
      this.systemMuteApplied = true;
      // A mute that failed or timed out may still have been carried out by a
      // slow sound server, so it stays marked and the restore is sent all the
      // same; a restore with nothing saved does nothing.
      muteSystemOutput().catch(() => log('warn', 'Failed to mute system audio'));
    }, this.timings.systemMuteDelayMs);
  }

  private restoreSystemMuteIfNeeded(): void {
    if (this.systemMuteTimerId) clearTimeout(this.systemMuteTimerId);
    this.systemMuteTimerId = null;
    if (!this.systemMuteApplied) return;
    this.systemMuteApplied = false;
    restoreSystemOutput().catch(() => log('warn', 'Failed to restore system audio'));
  }
}

interface FailureInfo {
  title: string;
  detail: string;
  failReason: string;
  failReasonCode: string;
}

function summarizeApp(app: Record<string, unknown> | null) {
  if (!app) return null;
  const { processName, exePath, windowTitle, windowClass, focusClass, controlType, focusedName } = app;
  return { processName, exePath, windowTitle, windowClass, focusClass, controlType, focusedName };
}
