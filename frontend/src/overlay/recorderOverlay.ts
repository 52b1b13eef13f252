// What the recorder asks of the overlay; `OverlayService` beside it is the
// one that draws it.

export type EscapeMode = 'off' | 'cancel_recording' | 'cancel_processing' | 'abandon_late_result' | 'dismiss_fallback';
export type Recovery = 'history' | 'unknown' | 'none';

export interface FailureCard {
  title: string;
  detail: string;
  recovery: Recovery;
  token: number;
}

export interface OverlayService {
  /** Reads the overlay's look from the settings again. */
  refreshSettings?(): Promise<void>;
  /** Seconds the pill shows; the recorder's own measure of the recording. */
  setElapsedClock(clock: () => number): void;
  showWaiting(): void;
  startListeningTicker(runId: number): void;
  stopListeningTicker(): void;
  pushListeningBars(heights: number[]): void;
  /** `ai`: a clean-up follows; `aiUnavailable`: one was wanted, but the server cannot do it. */
  showThinking(audioSec: number, runId: number, cleanup: { ai: boolean; aiUnavailable?: boolean }): void;
  showAwaitingLateResult(runId: number): void;
  showTimeoutWarning(): void;
  showCanceled(): void;
  /** The toast of dictations whose record, or whose recording, the store could not keep: the text of dictionary key `key`. */
  showNotSaved(key: string): void;
  /** The toast of a preset switched by key. */
  showPresetSwitched(name: string): void;
  showError(message: string): void;
  showNoSpeech(kind: 'silent' | 'no_text', diagnostic: Record<string, unknown>): void;
  showResultCard(text: string, reason: string, token: number): void;
  showFailureCard(card: FailureCard): void;
  updateFailureRecovery(recovery: Recovery, token: number): void;
  showMicSourceHint(hint: { mode: string; label: string }): void;
  showLowVolumeWarning(): void;
  showNoSignalWarning(options: { virtualMic: boolean }): void;
  showMicMutedAlert(): void;
  clearWarning(): void;
  /** Forgets any warning without sending anything. */
  resetWarnings(): void;
  showAiCleanupToggled(enabled: boolean): void;
  setStreamingActive(active: boolean): void;
  /** The running text of a live cloud session, replacing the previous one. */
  setStreamingText(text: string): void;
  clearLive(): void;
  noteCardDismissed(token: number): void;
  disarmEscape(): Promise<void>;
  hide(): void;
  barCount(): number;
}
