// The overlay page's behaviour without its drawing: payloads in, the two
// frame wait before bars show, render acknowledgements, copying the result
// card and dismissing cards. Everything that lives longer than one payload
// remembers the presentation it belongs to and is dropped when a newer
// presentation has started by the time it completes.

import { applyPayload, initialPageState, type PageState } from './pageModel';

export interface RenderMeasure {
  documentVisibility: string;
  rootWidth: number;
  rootHeight: number;
  contentWidth: number;
  contentHeight: number;
  clippedTop: number;
  devicePixelRatio: number;
  viewportWidth: number;
  viewportHeight: number;
  display: string;
  visibility: string;
  opacity: string;
}

export interface PageDeps {
  /** Runs the callback after n animation frames; answers a cancel. */
  afterFrames(n: number, callback: () => void): () => void;
  measure(): RenderMeasure;
  renderAck(data: Record<string, unknown>): Promise<unknown>;
  copyText(text: string): Promise<unknown>;
  setEscapeActionMode(mode: string, token: number): Promise<unknown>;
  setCardHotkeys(actions: string[], token: number): Promise<unknown>;
  hideOverlay(showId: number): Promise<unknown>;
  notifyCardDismissed(reason: string, token: number): Promise<unknown>;
  setLocale(locale: string): void;
  log(level: 'info' | 'warn' | 'error', message: string, detail?: Record<string, unknown>): void;
}

export const COPY_DISMISS_MS = 500;

/** The render verdict from the page's own measurements. */
export function isHealthyRender(m: RenderMeasure): boolean {
  const opacity = Number.parseFloat(m.opacity);
  return (
    m.rootWidth > 0 &&
    m.rootHeight > 0 &&
    m.contentWidth > 0 &&
    m.contentHeight > 0 &&
    m.display !== 'none' &&
    m.display !== 'missing' &&
    m.visibility !== 'hidden' &&
    Number.isFinite(opacity) &&
    opacity > 0
  );
}

export class OverlayPageController {
  private current: PageState = initialPageState();
  private readonly listeners = new Set<() => void>();
  private cancelWait: (() => void) | null = null;
  private listeningQueued = false;
  private copyDismissTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: PageDeps) {}

  get state(): PageState {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): PageState => this.current;

  private set(next: PageState): void {
    if (next === this.current) return;
    this.current = next;
    for (const listener of [...this.listeners]) listener();
  }

  private patch(fields: Partial<PageState>): void {
    this.set({ ...this.current, ...fields });
  }

  receive(payload: unknown): void {
    const { next, effects } = applyPayload(this.current, payload, this.cancelWait !== null);
    if (effects.locale) this.deps.setLocale(effects.locale);
    if (effects.cancelCopyDismiss) this.cancelCopyDismiss();
    if (effects.cancelTwoFrameWait || effects.startTwoFrameWait) this.endWait();
    if (effects.listeningDuringWait) this.listeningQueued = true;
    this.set(next);
    if (effects.startTwoFrameWait) {
      // The pill first draws its preparing dots; bars follow only once those were on screen.
      this.cancelWait = this.deps.afterFrames(2, () => {
        this.cancelWait = null;
        const queued = this.listeningQueued;
        this.listeningQueued = false;
        if (queued && this.current.state === 'listening') this.patch({ phase: 'listening' });
      });
    }
    if (effects.probe) this.acknowledge(effects.probe.showId, effects.probe.generation, effects.probe.overlayState);
  }

  private endWait(): void {
    this.cancelWait?.();
    this.cancelWait = null;
    this.listeningQueued = false;
  }

  private acknowledge(showId: number, generation: number, overlayState: string): void {
    this.deps.afterFrames(2, () => {
      let data: Record<string, unknown>;
      try {
        const m = this.deps.measure();
        data = { showId, generation, healthy: isHealthyRender(m), overlayState, ...m };
      } catch (error) {
        data = { showId, generation, healthy: false, overlayState, error: String(error) };
      }
      // A lost acknowledgement is the native watchdog's to notice.
      this.deps.renderAck(data).catch(() => undefined);
    });
  }

  // ---- cards ----

  private cancelCopyDismiss(): void {
    if (this.copyDismissTimer) clearTimeout(this.copyDismissTimer);
    this.copyDismissTimer = null;
  }

  hasCopyableCard(): boolean {
    return this.current.state === 'fallback' && this.current.fallbackText !== '';
  }

  onCardHotkey(event: { action?: unknown; token?: unknown } | null): void {
    const token = typeof event?.token === 'number' ? event.token : 0;
    const s = this.current;
    if (event?.action !== 'copy' || token === 0 || token !== s.cardToken || !this.hasCopyableCard()) {
      this.deps.log('info', 'Ignored a card hotkey that does not match the current card', {
        action: event?.action ?? null,
        token,
        cardToken: s.cardToken,
        state: s.state,
      });
      return;
    }
    void this.copy('hotkey');
  }

  /**
   * Whether the card shown is still the one a copy began on: the same
   * presentation, and within it the same card, since an update may replace
   * the card without a new presentation.
   */
  private sameCard(presentation: number, token: number, text: string): boolean {
    const s = this.current;
    return s.presentationId === presentation && s.state === 'fallback' && s.cardToken === token && s.fallbackText === text;
  }

  async copy(source: 'button' | 'hotkey'): Promise<void> {
    const presentation = this.current.presentationId;
    const { fallbackText: text, cardToken: token } = this.current;
    try {
      await this.deps.copyText(text);
    } catch (error) {
      if (!this.sameCard(presentation, token, text)) return;
      this.deps.log('error', 'Result card copy failed', { error: String(error) });
      this.patch({ copyFailed: true, copied: false });
      return;
    }
    if (!this.sameCard(presentation, token, text)) {
      this.deps.log('info', 'Ignored a copy result from a superseded card');
      return;
    }
    this.patch({ copied: true, copyFailed: false });
    this.deps.log('info', 'Result card copied', { textLen: text.length, source });
    this.cancelCopyDismiss();
    this.copyDismissTimer = setTimeout(() => {
      this.copyDismissTimer = null;
      if (this.sameCard(presentation, token, text)) this.dismiss('copied');
    }, COPY_DISMISS_MS);
  }

  dismiss(reason: 'copied' | 'user_closed'): void {
    const { state, cardToken: token, presentationId } = this.current;
    this.deps.log('info', 'Card dismissed', { reason, state, token });
    this.cancelCopyDismiss();
    void this.deps.setEscapeActionMode('off', 0).catch(() => undefined);
    void this.deps.setCardHotkeys([], 0).catch(() => undefined);
    void this.deps.hideOverlay(presentationId).catch(() => undefined);
    void this.deps.notifyCardDismissed(reason, token).catch(() => undefined);
  }
}
