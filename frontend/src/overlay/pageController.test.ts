import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OverlayPageController, type PageDeps, type RenderMeasure } from './pageController';
import { TEXT_CAP, applyPayload, fitBars, initialPageState, processingEstimateSec, runningTime, visibleBarCount } from './pageModel';

const HEALTHY: RenderMeasure = {
  documentVisibility: 'visible',
  rootWidth: 360,
  rootHeight: 64,
  contentWidth: 120,
  contentHeight: 38,
  clippedTop: 0,
  devicePixelRatio: 1.5,
  viewportWidth: 360,
  viewportHeight: 64,
  display: 'flex',
  visibility: 'visible',
  opacity: '1',
};

let frameQueue: Array<() => void>;
let calls: Array<[string, ...unknown[]]>;
let logs: string[];
let measure: RenderMeasure;
let copyResult: { resolve: () => void; reject: (e: unknown) => void } | null;

function frame(): void {
  const due = frameQueue;
  frameQueue = [];
  for (const f of due) f();
}

function makePage(): OverlayPageController {
  const record = (name: string) => async (...args: unknown[]) => void calls.push([name, ...args]);
  const deps: PageDeps = {
    afterFrames(n, callback) {
      let cancelled = false;
      const step = (left: number) =>
        frameQueue.push(() => {
          if (cancelled) return;
          if (left <= 1) callback();
          else step(left - 1);
        });
      step(n);
      return () => void (cancelled = true);
    },
    measure: () => measure,
    renderAck: record('overlay_render_ack'),
    copyText: (text) => {
      calls.push(['copy_text', text]);
      return new Promise<void>((resolve, reject) => (copyResult = { resolve, reject }));
    },
    setEscapeActionMode: record('set_escape_action_mode'),
    setCardHotkeys: record('set_card_hotkeys'),
    hideOverlay: record('hide_overlay'),
    notifyCardDismissed: record('overlay-card-dismissed'),
    setLocale: (l) => void calls.push(['locale', l]),
    log: (_level, message) => void logs.push(message),
  };
  return new OverlayPageController(deps);
}

beforeEach(() => {
  vi.useFakeTimers();
  frameQueue = [];
  calls = [];
  logs = [];
  measure = { ...HEALTHY };
  copyResult = null;
});

afterEach(() => vi.useRealTimers());

const callNames = () => calls.map((c) => c[0]);

describe('two-frame rule', () => {
  it('a listening payload inside the waiting frames shows bars only after them', () => {
    const page = makePage();
    page.receive({ state: 'waiting', _overlayShowId: 1 });
    expect(page.state.phase).toBe('preparing');
    frame();
    page.receive({ state: 'listening', bars: [10] });
    expect(page.state).toMatchObject({ state: 'listening', phase: 'preparing' });
    frame();
    expect(page.state.phase).toBe('listening');
  });

  it('a listening payload after the frames switches at once; one after another state does too', () => {
    const page = makePage();
    page.receive({ state: 'waiting' });
    frame();
    frame();
    expect(page.state.phase).toBe('preparing');
    page.receive({ state: 'listening' });
    expect(page.state.phase).toBe('listening');
  });

  it('another state cancels the wait, so a stale switch never lands', () => {
    const page = makePage();
    page.receive({ state: 'waiting' });
    page.receive({ state: 'listening' });
    page.receive({ state: 'toast', toastText: 'x' });
    frame();
    frame();
    expect(page.state).toMatchObject({ state: 'toast', phase: 'preparing' });
  });
});

describe('render acknowledgement', () => {
  it('answers a probe two frames later with the measurement record', () => {
    const page = makePage();
    page.receive({ state: 'thinking', elapsedSec: 20, _overlayShowId: 4, _overlayGeneration: 1, _overlayProbe: true });
    frame();
    expect(callNames()).toEqual([]);
    frame();
    expect(calls).toEqual([['overlay_render_ack', { showId: 4, generation: 1, healthy: true, overlayState: 'thinking', ...HEALTHY }]]);
  });

  it.each([
    ['no content box', { contentWidth: 0 }],
    ['no root box', { rootHeight: 0 }],
    ['display none', { display: 'none' }],
    ['hidden', { visibility: 'hidden' }],
    ['transparent', { opacity: '0' }],
  ])('%s is unhealthy', (_name, change) => {
    measure = { ...HEALTHY, ...change };
    const page = makePage();
    page.receive({ state: 'waiting', _overlayShowId: 2, _overlayGeneration: 0, _overlayProbe: true });
    frame();
    frame();
    expect(calls[0][1]).toMatchObject({ healthy: false, showId: 2 });
  });

  it.each([
    ['a payload without a state', { _overlayShowId: 4 }, 'unknown'],
    ['a state the page does not draw', { state: 'Listening', _overlayShowId: 4 }, 'Listening'],
    ['a state of another kind', { state: 7, _overlayShowId: 4 }, 'unknown'],
  ])('%s is reported as the payload says, not as the page stands', (_name, fields, reported) => {
    const page = makePage();
    page.receive({ state: 'listening', _overlayShowId: 4 });
    page.receive({ ...fields, _overlayGeneration: 0, _overlayProbe: true });
    frame();
    frame();
    expect(page.state.state).toBe('listening');
    expect(calls[0][1]).toMatchObject({ showId: 4, overlayState: reported });
  });

  it.each([
    ['no probe flag', { _overlayShowId: 1, _overlayGeneration: 0, _overlayProbe: false }],
    ['no generation', { _overlayShowId: 1, _overlayProbe: true }],
    ['a text show id', { _overlayShowId: '1', _overlayGeneration: 0, _overlayProbe: true }],
  ])('%s: nothing is acknowledged', (_name, fields) => {
    const page = makePage();
    page.receive({ state: 'waiting', ...fields });
    frame();
    frame();
    expect(calls.filter((c) => c[0] === 'overlay_render_ack')).toEqual([]);
  });
});

describe('result card copy', () => {
  const card = (id: number, token: number, text = 'hello') => ({ state: 'fallback', fallbackText: text, cardToken: token, _overlayShowId: id });

  it('a stale hotkey token is refused; the card\'s own token copies and dismisses after 500 ms', async () => {
    const page = makePage();
    page.receive(card(3, 12));
    page.onCardHotkey({ action: 'copy', token: 11 });
    page.onCardHotkey({ action: 'copy', token: 0 });
    page.onCardHotkey({ action: 'paste', token: 12 });
    expect(calls).toEqual([]);
    expect(logs.filter((l) => l === 'Ignored a card hotkey that does not match the current card')).toHaveLength(3);
    page.onCardHotkey({ action: 'copy', token: 12 });
    expect(calls).toEqual([['copy_text', 'hello']]);
    copyResult!.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(page.state.copied).toBe(true);
    await vi.advanceTimersByTimeAsync(499);
    expect(callNames()).toEqual(['copy_text']);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.slice(1)).toEqual([
      ['set_escape_action_mode', 'off', 0],
      ['set_card_hotkeys', [], 0],
      ['hide_overlay', 3],
      ['overlay-card-dismissed', 'copied', 12],
    ]);
  });

  it('an empty card copies nothing', () => {
    const page = makePage();
    page.receive(card(3, 12, ''));
    page.onCardHotkey({ action: 'copy', token: 12 });
    expect(calls).toEqual([]);
  });

  it('a copy that finishes after a newer presentation is dropped', async () => {
    const page = makePage();
    page.receive(card(3, 12));
    void page.copy('button');
    page.receive(card(4, 13, 'next'));
    copyResult!.resolve();
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.state.copied).toBe(false);
    expect(logs).toContain('Ignored a copy result from a superseded card');
    expect(callNames()).toEqual(['copy_text']);
  });

  it('a pending dismissal is cancelled by a new state', async () => {
    const page = makePage();
    page.receive(card(3, 12));
    void page.copy('button');
    copyResult!.resolve();
    await vi.advanceTimersByTimeAsync(100);
    page.receive({ state: 'waiting' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(callNames()).toEqual(['copy_text']);
  });

  it('a newer card in the same show is not dismissed by the earlier copy; the same card sent again is', async () => {
    const page = makePage();
    page.receive(card(3, 12));
    void page.copy('button');
    copyResult!.resolve();
    await vi.advanceTimersByTimeAsync(100);
    // An update within the show replaces the card (another run's text).
    page.receive(card(3, 13, 'next'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(callNames()).toEqual(['copy_text']);
    expect(page.state).toMatchObject({ state: 'fallback', cardToken: 13, fallbackText: 'next' });

    void page.copy('button');
    copyResult!.resolve();
    await vi.advanceTimersByTimeAsync(100);
    // The watchdog's second probe delivers the very same card again.
    page.receive({ ...card(3, 13, 'next'), _overlayGeneration: 0, _overlayProbe: true });
    await vi.advanceTimersByTimeAsync(400);
    expect(calls.at(-1)).toEqual(['overlay-card-dismissed', 'copied', 13]);
  });

  it('a failed copy leaves the card open with the hint', async () => {
    const page = makePage();
    page.receive(card(3, 12));
    void page.copy('button');
    copyResult!.reject('vokra_error:clipboard');
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.state).toMatchObject({ state: 'fallback', copyFailed: true, copied: false });
    expect(logs).toContain('Result card copy failed');
    expect(callNames()).toEqual(['copy_text']);
  });

  it('the close button dismisses with the card token', () => {
    const page = makePage();
    page.receive({ state: 'failure', failureTitle: 'T', cardToken: 5 });
    page.dismiss('user_closed');
    expect(calls.at(-1)).toEqual(['overlay-card-dismissed', 'user_closed', 5]);
  });
});

describe('payload model', () => {
  it('caps the texts of pills, so a huge one cannot stall the page', () => {
    const huge = 'x'.repeat(8 * 1024 * 1024);
    const fields = { toastText: huge, errorMessage: huge, warning: huge, failureTitle: huge };
    const { next } = applyPayload(initialPageState(), { state: 'toast', ...fields }, false);
    for (const key of Object.keys(fields) as Array<keyof typeof fields>) {
      expect(next[key].length, key).toBeLessThanOrEqual(TEXT_CAP);
      expect(next[key].endsWith('…'), key).toBe(true);
    }
    // Ordinary texts and the result card's own text pass unchanged.
    const card = applyPayload(initialPageState(), { state: 'fallback', fallbackText: 'y'.repeat(20000), toastText: 'AI cleanup on' }, false).next;
    expect(card.fallbackText).toHaveLength(20000);
    expect(card.toastText).toBe('AI cleanup on');
  });


  it('keeps fields a payload leaves out and resets what its state rules out', () => {
    let s = initialPageState();
    const apply = (p: unknown) => (s = applyPayload(s, p, false).next);
    apply({ state: 'listening', bars: [4, 20], streaming: true, streamingText: 'hi', warning: 'w', theme: 'nope', barCount: 18, locale: 'en' });
    expect(s).toMatchObject({ theme: 'black-rainbow', barCount: 18, streamingText: 'hi', warning: 'w', bars: [4, 20] });
    apply({ state: 'listening', elapsedSec: 3 });
    expect(s).toMatchObject({ streamingText: 'hi', warning: 'w', bars: [4, 20], elapsed: 3 });
    apply({ state: 'thinking', elapsedSec: 40, thinkingAi: 'yes' });
    expect(s).toMatchObject({ streamingText: '', streaming: false, estimateSec: 5, thinkingAi: false, warning: 'w' });
    expect(s.bars).toEqual(Array(18).fill(3));
    apply({ state: 'failure', failureRecovery: 'history' });
    apply({ state: 'toast' });
    expect(s.failureRecovery).toBe('unknown');
    apply({ state: 'waiting', elapsedSec: 9, micSourceMode: 'auto', micSourceLabel: 'm' });
    expect(s).toMatchObject({ elapsed: 0, warning: '', warningTone: 'warn', micSourceMode: null, micSourceLabel: '' });
  });

  it.each([
    ['a string', 'listening'],
    ['an array', [1, 2]],
    ['null', null],
  ])('%s changes nothing', (_name, payload) => {
    const s = initialPageState();
    expect(applyPayload(s, payload, false).next).toBe(s);
  });

  it('bad fields are ignored: negative elapsed time, empty bars, an unknown state', () => {
    let s = initialPageState();
    s = applyPayload(s, { state: 'listening', bars: [7] }, false).next;
    s = applyPayload(s, { state: 'sleeping', elapsedSec: -4, bars: [], barCount: 0 }, false).next;
    expect(s).toMatchObject({ state: 'listening', elapsed: 0, bars: [7], barCount: 24 });
  });

  it.each([
    [0, 2], [5, 2], [5.1, 3], [15, 3], [30, 4], [60, 5], [61, 7], [120, 7], [180, 9], [240, 11], [241, 13], [-3, 2],
  ])('processing estimate after %f s is %i s', (e, sec) => {
    expect(processingEstimateSec(e)).toBe(sec);
  });

  it.each([
    [42.9, { seconds: 42, remaining: 258, countdown: false, pulsing: false }],
    [239, { seconds: 239, remaining: 61, countdown: false, pulsing: false }],
    [245, { seconds: 245, remaining: 55, countdown: true, pulsing: false }],
    [291, { seconds: 291, remaining: 9, countdown: true, pulsing: true }],
    [400, { seconds: 400, remaining: 0, countdown: true, pulsing: true }],
  ])('running time at %f s', (e, expected) => {
    expect(runningTime(e)).toEqual(expected);
  });

  it.each([
    [24, true, true, 12],
    [24, true, false, 16],
    [24, false, true, 16],
    [24, false, false, 24],
    [12, true, true, 6],
    [12, false, true, 8],
    [6, true, true, 4],
    [4, false, true, 4],
  ])('%i bars with warning %s and countdown %s: %i shown', (n, warning, countdown, shown) => {
    expect(visibleBarCount(n, warning, countdown)).toBe(shown);
  });

  it('bars are fitted to the count and clamped to 3-18 px', () => {
    expect(fitBars([1, 10, 40], 5)).toEqual([3, 10, 18, 3, 3]);
  });
});
