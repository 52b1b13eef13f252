// What the recorder asks of the overlay. The overlay window and its page
// come later; until then `BasicOverlayService` keeps the one part the
// dictation cannot do without, the Escape arming with the run id, and
// remembers what it was asked to show.

import { setEscapeActionMode } from '../bridge/commands';

export type EscapeMode = 'off' | 'cancel_recording' | 'cancel_processing' | 'abandon_late_result' | 'dismiss_fallback';
export type Recovery = 'history' | 'unknown' | 'none';

export interface FailureCard {
  title: string;
  detail: string;
  recovery: Recovery;
  token: number;
}

export interface OverlayService {
  showWaiting(): void;
  startListeningTicker(runId: number): void;
  stopListeningTicker(): void;
  pushListeningBars(heights: number[]): void;
  showThinking(audioSec: number, runId: number, withAi: boolean): void;
  showAwaitingLateResult(runId: number): void;
  showTimeoutWarning(): void;
  showCanceled(): void;
  /** The toast of a preset switched by key. */
  showPresetSwitched(name: string): void;
  showError(message: string): void;
  showNoSpeech(kind: 'silent' | 'no_text', diagnostic: Record<string, unknown>): void;
  showResultCard(text: string, reason: string, token: number): void;
  showFailureCard(card: FailureCard): void;
  updateFailureRecovery(recovery: Recovery, token: number): void;
  showMicSourceHint(hint: { mode: string; label: string }): void;
  showAiCleanupToggled(enabled: boolean): void;
  setStreamingActive(active: boolean): void;
  clearLive(): void;
  noteCardDismissed(token: number): void;
  disarmEscape(): Promise<void>;
  hide(): void;
  barCount(): number;
}

export interface OverlayCall {
  op: string;
  args: unknown[];
}

export class BasicOverlayService implements OverlayService {
  readonly calls: OverlayCall[] = [];

  private note(op: string, ...args: unknown[]): void {
    this.calls.push({ op, args });
  }

  private arm(mode: EscapeMode, token: number): Promise<void> {
    return setEscapeActionMode(mode, token).then(() => undefined, () => undefined);
  }

  last(op: string): OverlayCall | undefined {
    return this.calls.filter((c) => c.op === op).at(-1);
  }

  showWaiting(): void {
    this.note('showWaiting');
    void this.arm('off', 0);
  }
  startListeningTicker(runId: number): void {
    this.note('startListeningTicker', runId);
    void this.arm('cancel_recording', runId);
  }
  stopListeningTicker(): void {
    this.note('stopListeningTicker');
  }
  pushListeningBars(): void {
    // bars are drawn by the overlay page, which is not here yet
  }
  showThinking(audioSec: number, runId: number, withAi: boolean): void {
    this.note('showThinking', audioSec, runId, withAi);
    void this.arm('cancel_processing', runId);
  }
  showAwaitingLateResult(runId: number): void {
    this.note('showAwaitingLateResult', runId);
    void this.arm('abandon_late_result', runId);
  }
  showTimeoutWarning(): void {
    this.note('showTimeoutWarning');
  }
  showCanceled(): void {
    this.note('showCanceled');
    void this.arm('off', 0);
  }

  showAiCleanupToggled(enabled: boolean): void {
    this.note('showAiCleanupToggled', enabled);
  }

  showPresetSwitched(name: string): void {
    this.note('showPresetSwitched', name);
  }
  showError(message: string): void {
    this.note('showError', message);
  }
  showNoSpeech(kind: 'silent' | 'no_text', diagnostic: Record<string, unknown>): void {
    this.note('showNoSpeech', kind, diagnostic);
    void this.arm('off', 0);
  }
  showResultCard(text: string, reason: string, token: number): void {
    this.note('showResultCard', text, reason, token);
    void this.arm('dismiss_fallback', token);
  }
  showFailureCard(card: FailureCard): void {
    this.note('showFailureCard', card);
    void this.arm('dismiss_fallback', card.token);
  }
  updateFailureRecovery(recovery: Recovery, token: number): void {
    this.note('updateFailureRecovery', recovery, token);
  }
  showMicSourceHint(hint: { mode: string; label: string }): void {
    this.note('showMicSourceHint', hint);
  }
  setStreamingActive(active: boolean): void {
    this.note('setStreamingActive', active);
  }
  clearLive(): void {
    this.note('clearLive');
  }
  noteCardDismissed(token: number): void {
    this.note('noteCardDismissed', token);
  }
  disarmEscape(): Promise<void> {
    this.note('disarmEscape');
    return this.arm('off', 0);
  }
  hide(): void {
    this.note('hide');
    void this.arm('off', 0);
  }
  barCount(): number {
    return 24;
  }
}
