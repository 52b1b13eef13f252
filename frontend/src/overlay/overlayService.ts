// The main window's side of the overlay: turns what the recorder is doing
// into overlay payloads, presents a new show or updates the current one,
// and keeps the Escape and card-copy arming alive while a card is up.
//
// Every payload is complete: the native side replaces the stored payload
// with each update, so a field left out here is a field the page keeps from
// before only because the page itself keeps it.
//
// Nothing here waits for the native side; calls go out in the order made.

import {
  hideOverlay,
  presentOverlay,
  setCardHotkeys,
  setEscapeActionMode,
  updateOverlay,
  type JsonObject,
} from '../bridge/commands';
import { getSetting } from '../bridge/settings';
import { addRuntimeEvent } from '../debug/debugLog';
import { getLanguage, translate } from '../i18n';
import type { EscapeMode, FailureCard, OverlayService as RecorderOverlay, Recovery } from './recorderOverlay';
import {
  DEFAULT_CUSTOM_WAVE,
  WIDTH_PRESETS,
  normaliseWaveTheme,
  normaliseWidthPreset,
  sameCustomWave,
  sanitiseCustomWave,
  type CustomWave,
  type WaveTheme,
  type WidthPreset,
} from './appearance';
import { runningTime, thinkingTextKey, visibleBarCount } from './pageModel';
import { barsWidthPx, pillWindowWidth, textWidthPx } from './pillWidth';
import { ReadyTone } from './readyTone';

export type OverlayState = 'waiting' | 'listening' | 'thinking' | 'fallback' | 'failure' | 'toast' | 'error';
export type CardHotkey = 'copy';
type Timer = ReturnType<typeof setTimeout>;

export const OVERLAY_TIMINGS = {
  tickMs: 250,
  frameMinMs: 33,
  micHintMs: 3000,
  stickyWarningMs: 4000,
  cardRearmMs: 8000,
  failureVisibleMs: 5000,
  errorVisibleMs: 4000,
  presetToastMs: 1600,
  aiToastMs: 1400,
  noSpeechToastMs: 1500,
  canceledToastMs: 900,
  notSavedToastMs: 4000,
} as const;

export const MAX_TAKE_LABEL = { 'zh-CN': '5 分钟', en: '5 min' } as const;

export interface OverlayServiceOptions {
  /** Seconds since the take began; defaults to the time since the listening ticker started. */
  liveElapsedSec?: () => number;
  readyTone?: { play(): void };
  now?: () => number;
}

interface MicHint {
  mode: string;
  label: string;
}

/**
 * The caption shows the newest words; a service's running text can grow
 * without end, and every listening frame carries it to the window.
 */
export const CAPTION_TAIL_CHARS = 400;

function captionTail(text: string): string {
  if (text.length <= CAPTION_TAIL_CHARS) return text;
  let start = text.length - CAPTION_TAIL_CHARS;
  // Never begin with the second half of a surrogate pair.
  const code = text.charCodeAt(start);
  if (code >= 0xdc00 && code <= 0xdfff) start += 1;
  return text.slice(start);
}

export class OverlayService implements RecorderOverlay {
  theme: WaveTheme = 'black-rainbow';
  customWave: CustomWave = { ...DEFAULT_CUSTOM_WAVE };
  showDuration = true;
  readySoundEnabled = true;
  widthPreset: WidthPreset = 'medium';
  currentState: OverlayState = 'waiting';
  activeCardToken = 0;
  activeCardHotkeys: CardHotkey[] = [];
  activeCardEscapeMode: EscapeMode = 'off';

  private lastFrameAt = Number.NEGATIVE_INFINITY;
  private ticker: ReturnType<typeof setInterval> | null = null;
  private tickerStartedAt = 0;
  private autoHideTimer: Timer | null = null;
  private cardKeepAlive: ReturnType<typeof setInterval> | null = null;
  private activeWarning = '';
  /** The warning the page shows now (it keeps one until told otherwise), for the window's width. */
  private shownWarning: { text: string; tone: 'warn' | 'error' } = { text: '', tone: 'warn' };
  private warningTimer: Timer | null = null;
  private streamingText = '';
  private streamingActive = false;
  private activeFailureCard: Omit<FailureCard, 'token'> | null = null;
  private micHint: MicHint | null = null;
  private micHintTimer: Timer | null = null;
  private micHintGeneration = 0;
  private thinking: { elapsedSec: number; ai: boolean; aiUnavailable: boolean } = { elapsedSec: 0, ai: false, aiUnavailable: false };
  private lastElapsedSec = 0;
  private readonly tone: { play(): void };
  private readonly now: () => number;
  private liveElapsed: () => number;

  constructor(options: OverlayServiceOptions = {}) {
    this.tone = options.readyTone ?? new ReadyTone();
    this.now = options.now ?? (() => Date.now());
    this.liveElapsed = options.liveElapsedSec ?? (() => (this.now() - this.tickerStartedAt) / 1000);
  }

  /** The recorder's clock for the pill: recording time while it records, the recording's length after. */
  setElapsedClock(clock: () => number): void {
    this.liveElapsed = clock;
  }

  // ---- settings ----

  async refreshSettings(): Promise<void> {
    const read = <T>(key: string, fallback: T) => getSetting<T>(key, fallback).catch(() => fallback);
    const [theme, custom, showDuration, ready, width] = await Promise.all([
      read<unknown>('overlayWaveTheme', 'black-rainbow'),
      read<unknown>('overlayWaveCustom', DEFAULT_CUSTOM_WAVE),
      read<unknown>('overlayShowDuration', true),
      read<unknown>('readySoundEnabled', true),
      read<unknown>('overlayWidth', 'short'),
    ]);
    this.theme = normaliseWaveTheme(theme);
    const wave = sanitiseCustomWave(custom);
    if (!sameCustomWave(wave, this.customWave)) this.customWave = wave;
    this.showDuration = showDuration !== false;
    this.readySoundEnabled = ready !== false;
    this.widthPreset = normaliseWidthPreset(width);
  }

  barCount(): number {
    return WIDTH_PRESETS[this.widthPreset].bars;
  }

  private common(): JsonObject {
    return {
      theme: this.theme,
      customWave: { ...this.customWave },
      showDuration: this.showDuration,
      baseWidth: WIDTH_PRESETS[this.widthPreset].width,
      barCount: this.barCount(),
      locale: getLanguage(),
    };
  }

  private micFields(): JsonObject {
    return { micSourceMode: this.micHint?.mode ?? null, micSourceLabel: this.micHint?.label ?? '' };
  }

  private present(payload: JsonObject): void {
    void presentOverlay({ ...payload, ...this.common(), baseWidth: this.windowWidthFor(payload) });
  }

  private update(payload: JsonObject): void {
    void updateOverlay({ ...payload, ...this.common(), baseWidth: this.windowWidthFor(payload) });
  }

  /**
   * The preset's width, or more for a pill whose text would not fit in its
   * two lines there; stepped, so a running clock does not resize the window.
   */
  private windowWidthFor(p: JsonObject): number {
    const preset = WIDTH_PRESETS[this.widthPreset].width;
    const step = (w: number) => (w === preset ? w : Math.min(600, Math.ceil(w / 20) * 20));
    switch (p.state) {
      case 'toast':
        return step(pillWindowWidth(preset, { text: typeof p.toastText === 'string' ? p.toastText : '', fontPx: 13 }));
      case 'error':
        return step(pillWindowWidth(preset, { text: (typeof p.errorMessage === 'string' && p.errorMessage) || translate('overlay.genericError'), fontPx: 13 }));
      case 'thinking': {
        const text = translate(thinkingTextKey(p.thinkingNote, p.thinkingAi === true));
        return step(pillWindowWidth(preset, { text, fontPx: 12, beside: [48, p.thinkingAi ? 16 : 0] }));
      }
      case 'listening': {
        const warning = this.shownWarning;
        if (warning.text === '') return preset;
        if (warning.tone === 'error') return step(pillWindowWidth(preset, { text: warning.text, fontPx: 12 }));
        const time = runningTime(typeof p.elapsedSec === 'number' ? p.elapsedSec : 0);
        const countdown = this.showDuration && time.countdown;
        const beside = [barsWidthPx(visibleBarCount(this.barCount(), true, countdown))];
        // The widest the clock gets in its current form.
        if (this.showDuration) beside.push(textWidthPx(countdown ? translate('recording.remainingSeconds', { seconds: 60 }) : '300s', 12) * 1.15);
        return step(pillWindowWidth(preset, { text: warning.text, fontPx: 12, beside }));
      }
      default:
        return preset;
    }
  }

  // ---- Escape and card arming ----

  setEscapeMode(mode: EscapeMode, token: number): void {
    void setEscapeActionMode(mode, token).catch(() => undefined);
  }

  disableEscapeAction(): void {
    this.setEscapeMode('off', 0);
  }

  disarmEscape(): Promise<void> {
    return setEscapeActionMode('off', 0).then(
      () => undefined,
      () => undefined,
    );
  }

  private armToken(mode: EscapeMode, token: number): void {
    if (token > 0) this.setEscapeMode(mode, token);
    else this.disableEscapeAction();
  }

  private sendCardArming(): void {
    this.setEscapeMode(this.activeCardEscapeMode, this.activeCardToken);
    void setCardHotkeys(this.activeCardHotkeys, this.activeCardToken).catch(() => undefined);
  }

  private startCard(token: number, escapeMode: EscapeMode, hotkeys: CardHotkey[], autoHideMs: number | null): void {
    this.stopCard();
    this.activeCardToken = token;
    this.activeCardHotkeys = token > 0 ? hotkeys : [];
    this.activeCardEscapeMode = token > 0 ? escapeMode : 'off';
    this.sendCardArming();
    // The native arming lapses on its own; repeating it keeps it only while the card is up.
    if (token > 0) this.cardKeepAlive = setInterval(() => this.sendCardArming(), OVERLAY_TIMINGS.cardRearmMs);
    if (autoHideMs !== null) {
      this.autoHideTimer = setTimeout(() => {
        this.autoHideTimer = null;
        addRuntimeEvent('info', 'overlay', 'Card hit its visible time limit; hiding', { token, visibleMs: autoHideMs });
        this.hide();
      }, autoHideMs);
    }
  }

  /** Ends the card's life cycle: no more re-arming, hotkeys released, no pending hide. */
  private stopCard(): void {
    if (this.cardKeepAlive) clearInterval(this.cardKeepAlive);
    this.cardKeepAlive = null;
    this.clearAutoHide();
    const hadHotkeys = this.activeCardHotkeys.length > 0;
    this.activeCardToken = 0;
    this.activeCardHotkeys = [];
    this.activeCardEscapeMode = 'off';
    if (hadHotkeys) void setCardHotkeys([], 0).catch(() => undefined);
  }

  private clearAutoHide(): void {
    if (this.autoHideTimer) clearTimeout(this.autoHideTimer);
    this.autoHideTimer = null;
  }

  private hideAfter(ms: number): void {
    this.clearAutoHide();
    this.autoHideTimer = setTimeout(() => {
      this.autoHideTimer = null;
      this.hide();
    }, ms);
  }

  private enter(state: OverlayState): void {
    this.currentState = state;
    this.stopCard();
    if (state !== 'failure') this.activeFailureCard = null;
  }

  // ---- waiting and listening ----

  showWaiting(): void {
    this.enter('waiting');
    this.clearMicHint();
    this.shownWarning = { text: '', tone: 'warn' };
    this.lastElapsedSec = 0;
    this.present({ state: 'waiting', elapsedSec: 0, ...this.micFields() });
    this.disableEscapeAction();
  }

  startListeningTicker(escapeToken: number): void {
    this.enter('listening');
    this.armToken('cancel_recording', escapeToken);
    if (this.readySoundEnabled) this.tone.play();
    this.stopTicker();
    this.tickerStartedAt = this.now();
    this.sendListening({});
    this.ticker = setInterval(() => {
      if (this.now() - this.lastFrameAt >= OVERLAY_TIMINGS.tickMs) this.sendListening({});
    }, OVERLAY_TIMINGS.tickMs);
  }

  stopListeningTicker(): void {
    this.stopTicker();
  }

  private stopTicker(): void {
    if (this.ticker) clearInterval(this.ticker);
    this.ticker = null;
  }

  pushListeningBars(bars: number[]): void {
    if (this.currentState !== 'listening') return;
    if (this.now() - this.lastFrameAt < OVERLAY_TIMINGS.frameMinMs) return;
    this.sendListening({ bars: [...bars] });
  }

  private elapsedNow(): number {
    const value = this.liveElapsed();
    this.lastElapsedSec = Number.isFinite(value) ? Math.max(0, value) : this.lastElapsedSec;
    return this.lastElapsedSec;
  }

  private listeningPayload(extra: JsonObject): JsonObject {
    const payload: JsonObject = { state: 'listening', elapsedSec: this.elapsedNow() };
    if (this.activeWarning) payload.warning = this.activeWarning;
    if (this.streamingActive) payload.streaming = true;
    if (this.streamingText) payload.streamingText = this.streamingText;
    return { ...payload, ...this.micFields(), ...extra };
  }

  /**
   * Listening frames belong to a recording: once another state is up (a
   * card, a toast, the thinking pill) a late frame, warning or badge timer
   * must not turn it back into the listening pill.
   */
  private sendListening(extra: JsonObject): void {
    if (this.currentState !== 'listening') return;
    this.lastFrameAt = this.now();
    this.update(this.listeningPayload(extra));
  }

  setStreamingActive(active: boolean): void {
    this.streamingActive = active;
  }

  setStreamingText(text: string): void {
    this.streamingText = typeof text === 'string' ? captionTail(text) : '';
  }

  resetStreamingText(): void {
    this.streamingText = '';
  }

  clearLive(): void {
    this.streamingText = '';
    this.streamingActive = false;
  }

  // ---- microphone badge ----

  showMicSourceHint(hint: MicHint): void {
    this.clearMicHint();
    this.micHint = { mode: hint.mode, label: hint.label };
    const generation = ++this.micHintGeneration;
    this.resendWithMic();
    this.micHintTimer = setTimeout(() => {
      if (generation !== this.micHintGeneration) return;
      this.micHintTimer = null;
      this.micHint = null;
      this.resendWithMic();
    }, OVERLAY_TIMINGS.micHintMs);
  }

  private clearMicHint(): void {
    if (this.micHintTimer) clearTimeout(this.micHintTimer);
    this.micHintTimer = null;
    this.micHint = null;
    this.micHintGeneration += 1;
  }

  /** The badge lives in the listening and thinking pills; elsewhere it waits for the next frame. */
  private resendWithMic(): void {
    if (this.currentState === 'listening') this.sendListening({});
    else if (this.currentState === 'thinking') this.sendThinking();
  }

  // ---- thinking ----

  showThinking(elapsedSec: number, escapeToken: number, ai: boolean | { ai?: boolean; aiUnavailable?: boolean } = false): void {
    this.enter('thinking');
    this.stopTicker();
    this.armToken('cancel_processing', escapeToken);
    const withAi = typeof ai === 'boolean' ? ai : Boolean(ai?.ai);
    const aiUnavailable = typeof ai === 'object' && ai?.aiUnavailable === true;
    this.thinking = { elapsedSec: Number.isFinite(elapsedSec) ? Math.max(0, elapsedSec) : 0, ai: withAi && !aiUnavailable, aiUnavailable };
    this.sendThinking();
  }

  private sendThinking(): void {
    this.update({
      state: 'thinking', thinkingAi: this.thinking.ai, thinkingNote: this.thinking.aiUnavailable ? 'ai_unavailable' : null,
      elapsedSec: this.thinking.elapsedSec, ...this.micFields(),
    });
  }

  showAwaitingLateResult(token: number, elapsedSec?: number): void {
    this.enter('thinking');
    this.stopTicker();
    this.armToken('abandon_late_result', token);
    const elapsed = elapsedSec !== undefined && Number.isFinite(elapsedSec) ? Math.max(0, elapsedSec) : this.thinking.elapsedSec;
    this.present({ state: 'thinking', thinkingNote: 'late', elapsedSec: elapsed });
  }

  // ---- warnings ----

  showTimeoutWarning(): void {
    if (this.warningTimer) clearTimeout(this.warningTimer);
    const text = translate('overlay.warnMaxDuration', { limit: MAX_TAKE_LABEL[getLanguage()] });
    this.activeWarning = text;
    this.shownWarning = { text, tone: 'warn' };
    this.sendListening({ warning: text, warningTone: 'warn' });
    this.warningTimer = setTimeout(() => {
      this.warningTimer = null;
      if (this.activeWarning !== text) return;
      this.activeWarning = '';
      this.shownWarning = { text: '', tone: 'warn' };
      this.sendListening({ warning: '', warningTone: 'warn' });
    }, OVERLAY_TIMINGS.stickyWarningMs);
  }

  hasStickyWarning(): boolean {
    return this.activeWarning !== '';
  }

  resetWarnings(): void {
    if (this.warningTimer) clearTimeout(this.warningTimer);
    this.warningTimer = null;
    this.activeWarning = '';
  }

  private passingWarning(warning: string, warningTone: 'warn' | 'error'): void {
    if (this.hasStickyWarning()) return;
    this.shownWarning = { text: warning, tone: warningTone };
    this.sendListening({ warning, warningTone });
  }

  showLowVolumeWarning(): void {
    this.passingWarning(translate('overlay.warnLowVolume'), 'warn');
  }

  showNoSignalWarning(options: { virtualMic?: boolean } = {}): void {
    this.passingWarning(translate(options.virtualMic ? 'overlay.warnNoSignalVirtual' : 'overlay.warnNoSignal'), 'error');
  }

  showMicMutedAlert(): void {
    this.passingWarning(translate('overlay.warnMicMuted'), 'error');
  }

  clearWarning(): void {
    this.passingWarning('', 'warn');
  }

  // ---- cards ----

  showFallback(text: string, reason: string, token: number): void {
    this.enter('fallback');
    addRuntimeEvent('info', 'overlay', 'Showing result card', { reason, textLen: text.length, token });
    this.present({ state: 'fallback', fallbackText: text, fallbackReason: reason, cardToken: token });
    this.startCard(token, 'dismiss_fallback', text ? ['copy'] : [], null);
  }

  showResultCard(text: string, reason: string, token: number): void {
    this.showFallback(text, reason, token);
  }

  showFailure(card: FailureCard): void {
    this.enter('failure');
    this.activeFailureCard = { title: card.title, detail: card.detail, recovery: card.recovery };
    addRuntimeEvent('warn', 'overlay', 'Showing failure card', { title: card.title, recovery: card.recovery, token: card.token });
    this.present(this.failurePayload(card.token));
    this.startCard(card.token, 'dismiss_fallback', [], OVERLAY_TIMINGS.failureVisibleMs);
  }

  showFailureCard(card: FailureCard): void {
    this.showFailure(card);
  }

  private failurePayload(token: number): JsonObject {
    const card = this.activeFailureCard!;
    return { state: 'failure', failureTitle: card.title, failureDetail: card.detail, failureRecovery: card.recovery, cardToken: token };
  }

  updateFailureRecovery(recovery: Recovery, token: number): void {
    if (this.currentState !== 'failure' || !this.activeFailureCard || token <= 0 || token !== this.activeCardToken) return;
    this.activeFailureCard = { ...this.activeFailureCard, recovery };
    // The native side replaces the payload, so the whole card goes again.
    this.update(this.failurePayload(token));
  }

  noteCardDismissed(token: number): void {
    if (token !== this.activeCardToken || token === 0) {
      addRuntimeEvent('info', 'overlay', 'Ignored a dismissal for a card that is no longer active', {
        token,
        activeCardToken: this.activeCardToken,
      });
      return;
    }
    this.stopCard();
    this.activeFailureCard = null;
    this.currentState = 'toast';
    this.disableEscapeAction();
  }

  // ---- toasts and errors ----

  private toast(text: string, tone: 'info' | 'warn', visibleMs: number): void {
    this.enter('toast');
    this.present({ state: 'toast', toastText: text, toastTone: tone });
    this.hideAfter(visibleMs);
  }

  showPresetSwitched(name: string): void {
    this.toast(translate('overlay.toastPresetSwitched', { name }), 'info', OVERLAY_TIMINGS.presetToastMs);
  }

  showAiCleanupToggled(on: boolean): void {
    this.toast(translate(on ? 'overlay.toastAiCleanupOn' : 'overlay.toastAiCleanupOff'), 'info', OVERLAY_TIMINGS.aiToastMs);
  }

  showNoSpeech(reason: string, details: Record<string, unknown> = {}): void {
    addRuntimeEvent('warn', 'recorder', 'Showing no-speech warning', { ...details, reason });
    this.toast(translate(reason === 'silent' ? 'overlay.toastNoSpeech' : 'overlay.toastNoText'), 'warn', OVERLAY_TIMINGS.noSpeechToastMs);
    this.disableEscapeAction();
  }

  /** A dictation's record, or its recording, the store could not keep; `key` names which (see notSavedText). */
  showNotSaved(key: string): void {
    this.toast(translate(key), 'warn', OVERLAY_TIMINGS.notSavedToastMs);
    this.disableEscapeAction();
  }

  showCanceled(): void {
    this.toast(translate('overlay.toastCanceled'), 'info', OVERLAY_TIMINGS.canceledToastMs);
    this.disableEscapeAction();
  }

  showError(message: string): void {
    this.enter('error');
    this.present({ state: 'error', errorMessage: message });
    this.hideAfter(OVERLAY_TIMINGS.errorVisibleMs);
  }

  // ---- hide ----

  hide(): void {
    this.clearMicHint();
    this.activeFailureCard = null;
    this.stopCard();
    this.disableEscapeAction();
    void hideOverlay();
  }

  dispose(): void {
    this.stopTicker();
    this.resetWarnings();
    this.clearLive();
    this.hide();
  }
}
