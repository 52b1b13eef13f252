// Per-run level statistics of the captured 16 kHz frames (the summary sent
// with the stop command, the evidence that a run was silent), the warnings
// for a silent or quiet microphone, and the microphone muted by the system:
// reported by the endpoint, confirmed only by audio that is exact zeros,
// and after 3 s of it the recording is canceled.

import { getMicMuteState } from '../bridge/commands';
import { addRuntimeEvent } from '../debug/debugLog';
import type { LevelSummary } from './types';

const round = (v: number, digits: number) => Math.round(v * 10 ** digits) / 10 ** digits;

/** Sample counts at 16 kHz and the waits of the monitor. */
export const LEVEL_TIMINGS = {
  muteConfirmSamples: 4800,
  voicedSamples: 8000,
  nonVoicedResetSamples: 4800,
  silentBeforeVoiceSamples: 32_000,
  silentAfterVoiceSamples: 80_000,
  warnRepeatMs: 5000,
  autoCancelMs: 3000,
  autoCancelRetryMs: 100,
};

export type VolumeWarning = 'none' | 'muted' | 'low';

/** What the monitor needs of its owner, the recorder. */
export interface LevelMonitorOwner {
  overlay: {
    showLowVolumeWarning(): void;
    showNoSignalWarning(options: { virtualMic: boolean }): void;
    showMicMutedAlert(): void;
    clearWarning(): void;
  };
  isRunCurrent(runId: number): boolean;
  state(): 'idle' | 'recording' | 'processing';
  startInProgress(): boolean;
  activeRunId(): number;
  selectedMicId(): string;
  /** Labels of the audio inputs, to find the selected one's endpoint. */
  listDevices(): Promise<Array<{ deviceId: string; label: string }>>;
  cancelForMutedMic(runId: number): void;
  activeMicIsVirtual(): boolean;
  onVoiceDetected(): void;
}

const log = (level: 'info' | 'warn', message: string, detail?: unknown) => addRuntimeEvent(level, 'audio', message, detail);

export class MicLevelMonitor {
  private rmsSum = 0;
  private peakRms = 0;
  private peakAmplitude = 0;
  private silentFrames = 0;
  private totalFrames = 0;

  private silentSamples = 0;
  private nonVoicedSamples = 0;
  private voicedSamples = 0;
  private quietRunSawSignal = false;
  private currentWarning: VolumeWarning = 'none';
  private voiceDetected = false;
  private lastWarnAt = 0;
  private osMicMuted = false;
  private pendingOsMicMuted = false;
  private pendingMutedSamples = 0;
  private autoCancelId: ReturnType<typeof setTimeout> | null = null;
  private probeSequence = 0;

  constructor(private readonly owner: LevelMonitorOwner | null = null) {}

  resetLevels(): void {
    this.rmsSum = this.peakRms = this.peakAmplitude = this.silentFrames = this.totalFrames = 0;
    this.resetCounters();
    this.lastWarnAt = 0;
  }

  resetMuteState(): void {
    this.clearAutoCancelTimer();
    this.osMicMuted = this.pendingOsMicMuted = false;
    this.pendingMutedSamples = 0;
  }

  /** Back to idle: the statistics stay for the history record. */
  resetOnIdle(): void {
    this.resetCounters();
    this.osMicMuted = this.pendingOsMicMuted = false;
    this.pendingMutedSamples = 0;
  }

  private resetCounters(): void {
    this.silentSamples = this.nonVoicedSamples = this.voicedSamples = 0;
    this.quietRunSawSignal = false;
    this.currentWarning = 'none';
    this.voiceDetected = false;
  }

  get voiceDetectedThisRun(): boolean {
    return this.voiceDetected;
  }

  get micMutedConfirmed(): boolean {
    return this.osMicMuted;
  }

  onFrame(frame: Int16Array): void {
    const n = frame.length;
    if (n === 0) return;
    let sum = 0;
    let peak = 0;
    for (let i = 0; i < n; i++) {
      const s = frame[i];
      sum += s * s;
      const a = Math.abs(s);
      if (a > peak) peak = a;
    }
    const rms = Math.sqrt(sum / n) / 32768;
    const peakLevel = peak / 32768;
    this.totalFrames += 1;
    this.rmsSum += rms;
    this.peakRms = Math.max(this.peakRms, rms);
    this.peakAmplitude = Math.max(this.peakAmplitude, peakLevel);
    if (rms < 0.01) this.silentFrames += 1;
    if (!this.owner) return;
    this.updateWarning(peakLevel === 0 ? 'muted' : rms < 0.008 ? 'low' : 'voiced', n);
  }

  private updateWarning(kind: 'muted' | 'low' | 'voiced', n: number): void {
    const t = LEVEL_TIMINGS;
    const overlay = this.owner!.overlay;
    if (this.pendingOsMicMuted) {
      if (kind !== 'muted') {
        this.pendingOsMicMuted = false;
        this.pendingMutedSamples = 0;
        log('info', 'System reported the microphone as muted but audio is flowing; ignoring the flag');
      } else {
        this.pendingMutedSamples += n;
        if (this.pendingMutedSamples >= t.muteConfirmSamples) {
          this.pendingOsMicMuted = false;
          this.osMicMuted = true;
          this.voicedSamples = this.nonVoicedSamples = 0;
          log('warn', 'Microphone is muted by the operating system (confirmed: audio is all-zero)');
          overlay.showMicMutedAlert();
          this.scheduleAutoCancel(this.owner!.activeRunId());
        }
        return;
      }
    }
    if (this.osMicMuted) {
      if (kind === 'voiced') {
        this.voicedSamples += n;
        this.nonVoicedSamples = 0;
        if (this.voicedSamples >= t.voicedSamples) {
          this.liftMute();
          this.detectVoice();
        }
      } else {
        this.nonVoicedSamples += n;
        if (this.nonVoicedSamples >= t.nonVoicedResetSamples) this.voicedSamples = 0;
      }
      return;
    }
    if (kind === 'voiced') {
      this.voicedSamples += n;
      this.nonVoicedSamples = 0;
      if (this.voicedSamples >= t.voicedSamples) this.detectVoice();
      return;
    }
    this.silentSamples += n;
    this.nonVoicedSamples += n;
    if (kind === 'low') this.quietRunSawSignal = true;
    if (this.nonVoicedSamples >= t.nonVoicedResetSamples) this.voicedSamples = 0;
    const limit = this.voiceDetected ? t.silentAfterVoiceSamples : t.silentBeforeVoiceSamples;
    if (this.silentSamples < limit) return;
    const warning: VolumeWarning = !this.voiceDetected && !this.quietRunSawSignal ? 'muted' : 'low';
    const now = Date.now();
    if (warning === this.currentWarning && now - this.lastWarnAt < t.warnRepeatMs) return;
    this.currentWarning = warning;
    this.lastWarnAt = now;
    if (warning === 'muted') {
      const virtualMic = this.owner!.activeMicIsVirtual();
      log('warn', 'No microphone signal detected; device may be wrong or unavailable', { virtualMic });
      overlay.showNoSignalWarning({ virtualMic });
    } else {
      log('warn', 'Microphone volume is low');
      overlay.showLowVolumeWarning();
    }
  }

  private detectVoice(): void {
    const first = !this.voiceDetected;
    this.voiceDetected = true;
    this.silentSamples = 0;
    this.quietRunSawSignal = false;
    if (this.currentWarning !== 'none') {
      this.currentWarning = 'none';
      this.owner!.overlay.clearWarning();
    }
    if (first) this.owner!.onVoiceDetected();
  }

  private liftMute(): void {
    this.osMicMuted = false;
    this.clearAutoCancelTimer();
    this.voicedSamples = this.nonVoicedSamples = 0;
    this.owner!.overlay.clearWarning();
  }

  private scheduleAutoCancel(runId: number, delayMs = LEVEL_TIMINGS.autoCancelMs): void {
    this.clearAutoCancelTimer();
    this.autoCancelId = setTimeout(() => {
      this.autoCancelId = null;
      const owner = this.owner!;
      if (!owner.isRunCurrent(runId) || !this.osMicMuted) return;
      if (owner.state() === 'idle' && owner.startInProgress()) return this.scheduleAutoCancel(runId, LEVEL_TIMINGS.autoCancelRetryMs);
      if (owner.state() !== 'recording') return;
      log('warn', 'Muted microphone warning timed out; recording will close automatically', { runId, timeoutMs: LEVEL_TIMINGS.autoCancelMs });
      owner.cancelForMutedMic(runId);
    }, delayMs);
  }

  clearAutoCancelTimer(): void {
    if (this.autoCancelId) clearTimeout(this.autoCancelId);
    this.autoCancelId = null;
  }

  // ---- system mute probes ----

  invalidateProbes(): void {
    this.probeSequence += 1;
  }

  nextProbeSequence(): number {
    return ++this.probeSequence;
  }

  /** Probes the endpoint of the configured microphone (the default one when none is chosen). */
  async checkConfiguredMicMuted(runId: number): Promise<void> {
    const owner = this.owner;
    if (!owner) return;
    const probe = this.nextProbeSequence();
    const selected = owner.selectedMicId().trim();
    if (selected === '' || selected.toLowerCase() === 'default') return this.checkMicMuted(null, runId, probe);
    const devices = await owner.listDevices().catch(() => []);
    const label = devices.find((d) => d.deviceId === selected)?.label ?? '';
    if (label === '' || probe !== this.probeSequence) return;
    return this.checkMicMuted(label, runId, probe);
  }

  async checkMicMuted(label: string | null, runId: number, probe = this.nextProbeSequence()): Promise<void> {
    const owner = this.owner;
    if (!owner) return;
    let answer: { matched?: unknown; muted?: unknown } | null;
    try {
      answer = (await getMicMuteState(label)) as typeof answer;
    } catch {
      return;
    }
    const state = owner.state();
    const live = state === 'recording' || (state === 'idle' && owner.startInProgress());
    if (probe !== this.probeSequence || !owner.isRunCurrent(runId) || !live || this.voiceDetected || answer?.matched !== true) return;
    if (answer.muted === true) {
      if (this.pendingOsMicMuted || this.osMicMuted) return;
      this.pendingOsMicMuted = true;
      this.pendingMutedSamples = 0;
      log('warn', 'System reports the microphone endpoint is muted; waiting for audio to confirm');
    } else {
      this.pendingOsMicMuted = false;
      this.pendingMutedSamples = 0;
      if (this.osMicMuted) this.liftMute();
    }
  }

  // ---- statistics ----

  summary(): LevelSummary | null {
    if (this.totalFrames === 0) return null;
    return {
      avgRms: round(this.rmsSum / this.totalFrames, 4),
      peakRms: round(this.peakRms, 4),
      peakAmplitude: round(this.peakAmplitude, 4),
      silenceRatio: round(this.silentFrames / this.totalFrames, 3),
      totalFrames: this.totalFrames,
    };
  }

  roundedPeakAmplitude(): number {
    return round(this.peakAmplitude, 4);
  }

  /** At least one frame, a peak under 0.01 and more than 99.5 % silent frames. */
  hasSilenceEvidence(): boolean {
    return this.totalFrames > 0 && this.peakAmplitude < 0.01 && this.silentFrames / this.totalFrames > 0.995;
  }
}
