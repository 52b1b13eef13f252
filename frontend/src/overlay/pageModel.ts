// What the overlay page draws, as plain data: each `overlay-state` payload
// changes only the fields it carries, and the state it names decides which
// of the others still hold. No DOM here, so every rule runs under a test.

import { DEFAULT_CUSTOM_WAVE, normaliseWaveTheme, sameCustomWave, sanitiseCustomWave, type CustomWave, type WaveTheme } from './appearance';

export type PageStateName = 'blank' | 'waiting' | 'listening' | 'thinking' | 'fallback' | 'failure' | 'toast' | 'error';
export type Phase = 'preparing' | 'listening';
export type Recovery = 'history' | 'none' | 'unknown';

export const MIN_BAR = 3;
export const MAX_BAR = 18;
export const TAKE_LIMIT_SEC = 300;
/** The longest pill or card title text kept; the rest gives way to an ellipsis. */
export const TEXT_CAP = 300;

export interface PageState {
  state: PageStateName;
  phase: Phase;
  bars: number[];
  elapsed: number;
  theme: WaveTheme;
  customWave: CustomWave;
  showDuration: boolean;
  barCount: number;
  presentationId: number;
  fallbackText: string;
  failureTitle: string;
  failureDetail: string;
  failureRecovery: Recovery;
  cardToken: number;
  fallbackReason: string;
  thinkingNote: string | null;
  thinkingAi: boolean;
  copyFailed: boolean;
  errorMessage: string;
  toastText: string;
  toastTone: 'info' | 'warn';
  streamingText: string;
  streaming: boolean;
  copied: boolean;
  estimateSec: number;
  warning: string;
  warningTone: 'warn' | 'error';
  micSourceMode: string | null;
  micSourceLabel: string;
}

const STATES: readonly PageStateName[] = ['blank', 'waiting', 'listening', 'thinking', 'fallback', 'failure', 'toast', 'error'];

export function initialPageState(): PageState {
  return {
    state: 'blank',
    phase: 'preparing',
    bars: Array(24).fill(MIN_BAR),
    elapsed: 0,
    theme: 'black-blue',
    customWave: { ...DEFAULT_CUSTOM_WAVE },
    showDuration: true,
    barCount: 24,
    presentationId: 0,
    fallbackText: '',
    failureTitle: '',
    failureDetail: '',
    failureRecovery: 'unknown',
    cardToken: 0,
    fallbackReason: '',
    thinkingNote: null,
    thinkingAi: false,
    copyFailed: false,
    errorMessage: '',
    toastText: '',
    toastTone: 'info',
    streamingText: '',
    streaming: false,
    copied: false,
    estimateSec: 2,
    warning: '',
    warningTone: 'warn',
    micSourceMode: null,
    micSourceLabel: '',
  };
}

/** Seconds the progress fill takes to grow, from how long the take was. */
/** The thinking pill's text: a late result, a clean-up the server cannot do, a clean-up, or recognition alone. */
export function thinkingTextKey(note: unknown, ai: boolean): string {
  if (note === 'late') return 'overlay.awaitingLateResult';
  if (note === 'ai_unavailable') return 'desktopTexts.processingAiUnavailable';
  return ai ? 'overlay.processingAi' : 'overlay.processing';
}

export function processingEstimateSec(elapsedSec: number): number {
  const e = Number.isFinite(elapsedSec) ? elapsedSec : 0;
  const steps: Array<[number, number]> = [[5, 2], [15, 3], [30, 4], [60, 5], [120, 7], [180, 9], [240, 11]];
  for (const [limit, estimate] of steps) if (e <= limit) return estimate;
  return 13;
}

export interface RunningTime {
  /** Seconds left of the take; the countdown shows from 60. */
  remaining: number;
  countdown: boolean;
  pulsing: boolean;
  seconds: number;
}

export function runningTime(elapsedSec: number): RunningTime {
  const seconds = Math.floor(Number.isFinite(elapsedSec) ? Math.max(0, elapsedSec) : 0);
  const remaining = Math.max(0, TAKE_LIMIT_SEC - seconds);
  return { seconds, remaining, countdown: remaining <= 60, pulsing: remaining <= 10 };
}

/** How many bars are drawn: fewer while a warning or the countdown needs the room. */
export function visibleBarCount(n: number, warningShown: boolean, countdownShown: boolean): number {
  if (warningShown && countdownShown) return Math.min(n, Math.max(4, Math.floor(n / 2)));
  if (warningShown || countdownShown) return Math.min(n, Math.max(6, Math.floor((2 * n) / 3)));
  return n;
}

/** The stored heights fitted to n bars, each clamped to the drawable range. */
export function fitBars(bars: readonly number[], n: number): number[] {
  return Array.from({ length: n }, (_, i) => {
    const v = bars[i];
    return typeof v === 'number' && Number.isFinite(v) ? Math.min(MAX_BAR, Math.max(MIN_BAR, v)) : MIN_BAR;
  });
}

export function barOpacity(height: number): number {
  return 0.7 + (Math.min(MAX_BAR, height) / MAX_BAR) * 0.3;
}

const isString = (v: unknown): v is string => typeof v === 'string';

/** A short text kept short: a runaway message must not stall the page's layout. */
function capped(text: string): string {
  if (text.length <= TEXT_CAP) return text;
  // Cut on a code point, never inside a surrogate pair.
  return `${Array.from(text.slice(0, TEXT_CAP)).slice(0, TEXT_CAP - 2).join('')}…`;
}
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** What applying a payload asks of the page beyond the new state. */
export interface PayloadEffects {
  /** A "waiting" payload: switch to listening two frames on, if asked meanwhile. */
  startTwoFrameWait: boolean;
  /** Any state but waiting and listening ends that wait. */
  cancelTwoFrameWait: boolean;
  /** A "listening" payload that came while the wait runs. */
  listeningDuringWait: boolean;
  cancelCopyDismiss: boolean;
  /** The state the render acknowledgement reports is the payload's own, or "unknown". */
  probe: { showId: number; generation: number; overlayState: string } | null;
  locale: string | null;
}

/**
 * The page state after one payload. `waitPending` says whether a "waiting"
 * payload's two-frame wait is still running; the caller owns that timer.
 */
export function applyPayload(prev: PageState, payload: unknown, waitPending: boolean): { next: PageState; effects: PayloadEffects } {
  const effects: PayloadEffects = {
    startTwoFrameWait: false,
    cancelTwoFrameWait: false,
    listeningDuringWait: false,
    cancelCopyDismiss: false,
    probe: null,
    locale: null,
  };
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return { next: prev, effects };
  const p = payload as Record<string, unknown>;
  const next: PageState = { ...prev };

  if (isNumber(p._overlayShowId)) next.presentationId = p._overlayShowId;
  if (isString(p.locale)) effects.locale = p.locale;

  const state = isString(p.state) && (STATES as readonly string[]).includes(p.state) ? (p.state as PageStateName) : null;
  if (state) {
    if (state === 'waiting') {
      next.phase = 'preparing';
      effects.startTwoFrameWait = true;
    } else if (state === 'listening') {
      if (waitPending) effects.listeningDuringWait = true;
      else next.phase = 'listening';
    } else {
      effects.cancelTwoFrameWait = true;
    }
    next.state = state;
    if (state !== 'listening') {
      next.bars = Array(next.barCount).fill(MIN_BAR);
      next.streamingText = '';
      next.streaming = false;
    }
    next.copied = false;
    next.copyFailed = false;
    if (state !== 'fallback') effects.cancelCopyDismiss = true;
    if (state === 'thinking') {
      next.estimateSec = processingEstimateSec(isNumber(p.elapsedSec) ? p.elapsedSec : prev.elapsed);
      next.thinkingNote = isString(p.thinkingNote) ? p.thinkingNote : null;
      next.thinkingAi = p.thinkingAi === true;
    } else {
      next.thinkingNote = null;
      next.thinkingAi = false;
    }
    if (state !== 'failure') next.failureRecovery = 'unknown';
  }

  if (p.theme !== undefined) next.theme = normaliseWaveTheme(p.theme);
  if (p.customWave !== undefined) {
    const wave = sanitiseCustomWave(p.customWave);
    if (!sameCustomWave(wave, prev.customWave)) next.customWave = wave;
  }
  if (typeof p.showDuration === 'boolean') next.showDuration = p.showDuration;
  if (isNumber(p.barCount) && p.barCount > 0) next.barCount = Math.min(64, Math.floor(p.barCount));
  if (isNumber(p.elapsedSec)) next.elapsed = Math.max(0, p.elapsedSec);
  if (Array.isArray(p.bars) && p.bars.length > 0) next.bars = p.bars.map((v) => (isNumber(v) ? v : MIN_BAR));
  if (isString(p.warning)) next.warning = capped(p.warning);
  if (p.warningTone === 'warn' || p.warningTone === 'error') next.warningTone = p.warningTone;
  if (typeof p.streaming === 'boolean') next.streaming = p.streaming;
  if (isString(p.streamingText)) next.streamingText = p.streamingText;
  if (p.micSourceMode === null || p.micSourceMode === 'auto' || p.micSourceMode === 'fixed') next.micSourceMode = p.micSourceMode;
  if (isString(p.micSourceLabel)) next.micSourceLabel = p.micSourceLabel;
  if (isString(p.fallbackText)) next.fallbackText = p.fallbackText;
  if (isString(p.fallbackReason)) next.fallbackReason = p.fallbackReason;
  if (isNumber(p.cardToken)) next.cardToken = p.cardToken;
  if (isString(p.failureTitle)) next.failureTitle = capped(p.failureTitle);
  if (isString(p.failureDetail)) next.failureDetail = p.failureDetail;
  if (p.failureRecovery === 'history' || p.failureRecovery === 'none' || p.failureRecovery === 'unknown') next.failureRecovery = p.failureRecovery;
  if (isString(p.toastText)) next.toastText = capped(p.toastText);
  if (p.toastTone === 'info' || p.toastTone === 'warn') next.toastTone = p.toastTone;
  if (isString(p.errorMessage)) next.errorMessage = capped(p.errorMessage);

  if (state === 'waiting') {
    next.elapsed = 0;
    next.warning = '';
    next.warningTone = 'warn';
    next.streamingText = '';
    next.streaming = false;
    next.micSourceMode = null;
    next.micSourceLabel = '';
    next.bars = Array(next.barCount).fill(MIN_BAR);
  }

  if (p._overlayProbe === true && isNumber(p._overlayShowId) && isNumber(p._overlayGeneration)) {
    effects.probe = { showId: p._overlayShowId, generation: p._overlayGeneration, overlayState: isString(p.state) ? p.state : 'unknown' };
  }
  return { next, effects };
}

/** Whether the microphone badge shows in this state. */
export function showsMicBadge(s: PageState): boolean {
  if (!s.micSourceMode || s.micSourceLabel.trim() === '') return false;
  return (s.state === 'listening' && s.phase === 'listening') || s.state === 'thinking';
}

/** Whether the live-caption bubble shows. */
export function showsLiveCaption(s: PageState): boolean {
  return s.state === 'listening' && s.phase === 'listening' && (s.streaming || s.streamingText !== '');
}
