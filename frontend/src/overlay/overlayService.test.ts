import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { setLanguage, translate } from '../i18n';
import { CAPTION_TAIL_CHARS, OverlayService } from './overlayService';

let bridge: FakeBridge;
let store: Map<string, unknown>;
let tones: number;

function makeService(settings: Record<string, unknown> = {}): OverlayService {
  store = new Map(Object.entries(settings));
  bridge
    .handle('store_get', (a) => store.get((a as { key: string }).key) ?? null)
    .answer('present_overlay', null)
    .answer('update_overlay_state', null)
    .answer('hide_overlay', null)
    .answer('set_escape_action_mode', null)
    .answer('set_card_hotkeys', null);
  return new OverlayService({ readyTone: { play: () => void (tones += 1) } });
}

/** The overlay commands sent so far, as [command, payload or arguments]. */
function overlayTraffic(): Array<[string, unknown]> {
  return bridge.calls
    .filter((c) => c.cmd !== 'store_get' && c.cmd !== 'append_debug_log')
    .map((c) => [c.cmd, (c.args as Record<string, unknown>).data ?? c.args]);
}

function payloads(cmd: 'present_overlay' | 'update_overlay_state'): Array<Record<string, unknown>> {
  return bridge.callsOf(cmd).map((a) => (a as Record<string, unknown>).data as Record<string, unknown>);
}

const cardArming = () =>
  bridge.calls
    .filter((c) => c.cmd === 'set_escape_action_mode' || c.cmd === 'set_card_hotkeys')
    .map((c) => {
      const a = c.args as Record<string, unknown>;
      return [c.cmd, a.mode ?? a.actions, a.token];
    });

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  tones = 0;
  setLanguage('en');
});

afterEach(() => {
  vi.useRealTimers();
  uninstallFakeBridge();
});

describe('settings and common fields', () => {
  it.each([
    [{}, { theme: 'black-rainbow', baseWidth: 200, barCount: 12 }],
    [{ overlayWidth: 'long', overlayWaveTheme: 'black-white' }, { theme: 'black-white', baseWidth: 360, barCount: 24 }],
    [{ overlayWidth: 'medium', overlayWaveTheme: 'custom' }, { theme: 'custom', baseWidth: 280, barCount: 18 }],
    [{ overlayWidth: 'gigantic', overlayWaveTheme: 'neon' }, { theme: 'black-rainbow', baseWidth: 200, barCount: 12 }],
  ])('stored %j gives %j on every payload', async (settings, expected) => {
    const service = makeService(settings);
    await service.refreshSettings();
    service.showWaiting();
    expect(payloads('present_overlay')[0]).toEqual({
      state: 'waiting',
      elapsedSec: 0,
      micSourceMode: null,
      micSourceLabel: '',
      customWave: { mode: 'gradient', from: '#a78bfa', to: '#f472b6' },
      showDuration: true,
      locale: 'en',
      ...expected,
    });
    expect(service.barCount()).toBe(expected.barCount);
  });

  it('custom colours are sanitised when read', async () => {
    const service = makeService({ overlayWaveCustom: { mode: 'solid', from: 'ABC', to: 12 }, overlayShowDuration: false });
    await service.refreshSettings();
    service.showError('boom');
    expect(payloads('present_overlay')[0]).toMatchObject({
      state: 'error',
      errorMessage: 'boom',
      showDuration: false,
      customWave: { mode: 'solid', from: '#aabbcc', to: '#f472b6' },
    });
  });
});

describe('window width for pills that carry text', () => {
  it.each(['en', 'zh-CN'] as const)('%s: a long message widens the short pill; short texts and a cleared warning keep the preset', async (lang) => {
    setLanguage(lang);
    const service = makeService({ overlayWidth: 'short' });
    await service.refreshSettings();
    service.showAiCleanupToggled(true);
    service.showError('The speech service refused the request: the API key is not valid for this model');
    const [toast, error] = payloads('present_overlay');
    expect(toast.baseWidth).toBe(200);
    expect(error.baseWidth).toBeGreaterThan(200);
    expect(error.baseWidth).toBeLessThanOrEqual(600);

    service.showWaiting();
    service.startListeningTicker(1);
    service.showTimeoutWarning();
    vi.advanceTimersByTime(250);
    const widened = payloads('update_overlay_state').slice(1);
    // The warning and the frames after it, which the page draws with the warning still shown.
    expect(widened.length).toBeGreaterThanOrEqual(2);
    for (const p of widened) expect(p.baseWidth, JSON.stringify(p)).toBeGreaterThan(200);
    vi.advanceTimersByTime(4000);
    const after = payloads('update_overlay_state').slice(widened.length + 1);
    expect(after.find((p) => p.warning === '')).toMatchObject({ baseWidth: 200 });
    expect(after.at(-1)!.baseWidth).toBe(200);
    service.dispose();
  });
});

describe('listening frames', () => {
  it('the ticker sends a frame every 250 ms only when no bars went out meanwhile', async () => {
    const service = makeService();
    service.startListeningTicker(4);
    expect(cardArming()).toEqual([['set_escape_action_mode', 'cancel_recording', 4]]);
    expect(tones).toBe(1);
    expect(payloads('update_overlay_state')).toHaveLength(1);
    vi.advanceTimersByTime(250);
    expect(payloads('update_overlay_state')).toHaveLength(2);
    vi.advanceTimersByTime(100);
    service.pushListeningBars([5, 6]);
    vi.advanceTimersByTime(150); // the tick at 500 finds a frame 150 ms old
    expect(payloads('update_overlay_state')).toHaveLength(3);
    vi.advanceTimersByTime(250);
    expect(payloads('update_overlay_state')).toHaveLength(4);
    const last = payloads('update_overlay_state').at(-1)!;
    expect(last).toMatchObject({ state: 'listening', elapsedSec: 0.75 });
    expect(last).not.toHaveProperty('bars');
    service.stopListeningTicker();
    vi.advanceTimersByTime(1000);
    expect(payloads('update_overlay_state')).toHaveLength(4);
  });

  it('bars go out at most once per 33 ms; the rest are dropped', () => {
    const service = makeService();
    service.startListeningTicker(1);
    vi.advanceTimersByTime(40);
    const sentBars = () => payloads('update_overlay_state').filter((p) => 'bars' in p).map((p) => p.bars);
    service.pushListeningBars([1]);
    vi.advanceTimersByTime(20);
    service.pushListeningBars([2]);
    vi.advanceTimersByTime(12);
    service.pushListeningBars([3]);
    vi.advanceTimersByTime(1);
    service.pushListeningBars([4]);
    expect(sentBars()).toEqual([[1], [4]]);
    service.showThinking(3, 1, false);
    service.pushListeningBars([9]);
    expect(sentBars()).toEqual([[1], [4]]);
  });

  it('live text, the sticky warning and the mic badge ride on the frames', () => {
    const service = makeService();
    service.startListeningTicker(2);
    service.setStreamingActive(true);
    service.setStreamingText('hello wor');
    service.showMicSourceHint({ mode: 'fixed', label: 'USB Mic' });
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({
      streaming: true,
      streamingText: 'hello wor',
      micSourceMode: 'fixed',
      micSourceLabel: 'USB Mic',
    });
    service.showTimeoutWarning();
    const warning = translate('overlay.warnMaxDuration', { limit: '5 min' });
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({ warning, warningTone: 'warn' });
    // A passing warning does not displace the sticky one.
    service.showLowVolumeWarning();
    expect(payloads('update_overlay_state').filter((p) => p.warning === translate('overlay.warnLowVolume'))).toHaveLength(0);
    vi.advanceTimersByTime(250);
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({ warning });
    vi.advanceTimersByTime(2750); // the badge's 3 s are up
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({ micSourceMode: null, micSourceLabel: '' });
    vi.advanceTimersByTime(1000); // the warning's 4 s are up
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({ warning: '', warningTone: 'warn' });
    expect(service.hasStickyWarning()).toBe(false);
    service.showNoSignalWarning({ virtualMic: true });
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({ warning: translate('overlay.warnNoSignalVirtual'), warningTone: 'error' });
    service.clearLive();
    vi.advanceTimersByTime(250);
    expect(payloads('update_overlay_state').at(-1)).not.toHaveProperty('streaming');
    expect(payloads('update_overlay_state').at(-1)).not.toHaveProperty('streamingText');
  });

  it('a running text of any length reaches the window as its newest words only', () => {
    const service = makeService();
    service.startListeningTicker(2);
    service.setStreamingActive(true);
    const long = 'word '.repeat(200_000) + 'the newest words';
    service.setStreamingText(long);
    vi.advanceTimersByTime(250);
    const sent = payloads('update_overlay_state').at(-1)?.streamingText as string;
    expect(sent.length).toBeLessThanOrEqual(CAPTION_TAIL_CHARS);
    expect(long.endsWith(sent)).toBe(true);
    expect(sent.endsWith('the newest words')).toBe(true);
    // A cut never leaves half of a surrogate pair at the start.
    const emoji = '\u{1F600}'.repeat(CAPTION_TAIL_CHARS);
    service.setStreamingText(emoji);
    vi.advanceTimersByTime(250);
    const tail = payloads('update_overlay_state').at(-1)?.streamingText as string;
    expect(tail.length).toBeLessThanOrEqual(CAPTION_TAIL_CHARS);
    expect(tail.codePointAt(0)).toBe(0x1f600);
  });

  it('a newer mic hint is not cleared by the older one\'s timer', () => {
    const service = makeService();
    service.startListeningTicker(2);
    service.showMicSourceHint({ mode: 'auto', label: 'A' });
    vi.advanceTimersByTime(2000);
    service.showMicSourceHint({ mode: 'auto', label: 'B' });
    vi.advanceTimersByTime(1500);
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({ micSourceLabel: 'B' });
    vi.advanceTimersByTime(1500);
    expect(payloads('update_overlay_state').at(-1)).toMatchObject({ micSourceMode: null });
  });

  it('no ready tone when it is turned off', async () => {
    const service = makeService({ readySoundEnabled: false });
    await service.refreshSettings();
    service.startListeningTicker(0);
    expect(tones).toBe(0);
    expect(cardArming()).toEqual([['set_escape_action_mode', 'off', 0]]);
  });
});

describe('present or update', () => {
  it('each method presents a new show or updates the current one', () => {
    const service = makeService();
    service.showWaiting();
    service.startListeningTicker(3);
    service.showThinking(12, 3, true);
    service.showAwaitingLateResult(3);
    service.showFallback('text', 'not_editable', 3);
    service.showFailure({ title: 'T', detail: 'D', recovery: 'unknown', token: 3 });
    service.updateFailureRecovery('history', 3);
    service.showCanceled();
    service.showError('e');
    const order = overlayTraffic()
      .filter(([cmd]) => cmd === 'present_overlay' || cmd === 'update_overlay_state')
      .map(([cmd, data]) => `${cmd === 'present_overlay' ? 'present' : 'update'}:${(data as { state: string }).state}`);
    expect(order).toEqual([
      'present:waiting',
      'update:listening',
      'update:thinking',
      'present:thinking',
      'present:fallback',
      'present:failure',
      'update:failure',
      'present:toast',
      'present:error',
    ]);
    expect(payloads('update_overlay_state')[1]).toMatchObject({ state: 'thinking', thinkingAi: true, elapsedSec: 12 });
    expect(payloads('present_overlay')[1]).toMatchObject({ state: 'thinking', thinkingNote: 'late', elapsedSec: 12 });
  });

  it('a failure recovery update carries the whole card, and only for the card shown', () => {
    const service = makeService();
    service.showFailure({ title: 'Lost', detail: 'Server gone', recovery: 'unknown', token: 8 });
    service.updateFailureRecovery('history', 7);
    expect(payloads('update_overlay_state')).toEqual([]);
    service.updateFailureRecovery('history', 8);
    expect(payloads('update_overlay_state')).toEqual([
      expect.objectContaining({ state: 'failure', failureTitle: 'Lost', failureDetail: 'Server gone', failureRecovery: 'history', cardToken: 8 }),
    ]);
  });
});

describe('cards', () => {
  it('a result card re-arms Escape and copy every 8 s until it is hidden', () => {
    const service = makeService();
    service.showFallback('hello', 'not_editable', 7);
    const armed = [
      ['set_escape_action_mode', 'dismiss_fallback', 7],
      ['set_card_hotkeys', ['copy'], 7],
    ];
    expect(cardArming()).toEqual(armed);
    vi.advanceTimersByTime(7999);
    expect(cardArming()).toEqual(armed);
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(8000);
    expect(cardArming()).toEqual([...armed, ...armed, ...armed]);
    // A result card stays until dismissed: no automatic hide.
    expect(bridge.callsOf('hide_overlay')).toHaveLength(0);
    service.hide();
    expect(cardArming().slice(6)).toEqual([
      ['set_card_hotkeys', [], 0],
      ['set_escape_action_mode', 'off', 0],
    ]);
    vi.advanceTimersByTime(30000);
    expect(cardArming()).toHaveLength(8);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(1);
  });

  it('an empty result card arms no copy hotkey; a card without a token arms nothing', () => {
    const service = makeService();
    service.showFallback('', 'not_editable', 5);
    expect(cardArming()).toEqual([
      ['set_escape_action_mode', 'dismiss_fallback', 5],
      ['set_card_hotkeys', [], 5],
    ]);
    bridge.calls.length = 0;
    service.showFallback('x', 'not_editable', 0);
    vi.advanceTimersByTime(20000);
    expect(cardArming()).toEqual([
      ['set_escape_action_mode', 'off', 0],
      ['set_card_hotkeys', [], 0],
    ]);
  });

  it('a failure card hides itself after 5 s; a dismissal of another card changes nothing', () => {
    const service = makeService();
    service.showFailure({ title: 'T', detail: '', recovery: 'none', token: 9 });
    service.noteCardDismissed(8);
    vi.advanceTimersByTime(4999);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(0);
    expect(service.activeCardToken).toBe(9);
    vi.advanceTimersByTime(1);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(1);
    expect(service.activeCardToken).toBe(0);
  });

  it('the dismissal of the active card stops its arming', () => {
    const service = makeService();
    service.showFallback('hello', 'not_editable', 3);
    service.noteCardDismissed(3);
    const before = cardArming().length;
    vi.advanceTimersByTime(16000);
    expect(cardArming().slice(before - 2)).toEqual([
      ['set_card_hotkeys', [], 0],
      ['set_escape_action_mode', 'off', 0],
    ]);
    expect(service.currentState).toBe('toast');
  });
});

describe('auto-hide', () => {
  it.each([
    ['canceled', (s: OverlayService) => s.showCanceled(), 900, 'overlay.toastCanceled', 'info'],
    ['no speech', (s: OverlayService) => s.showNoSpeech('silent', {}), 1500, 'overlay.toastNoSpeech', 'warn'],
    ['no text', (s: OverlayService) => s.showNoSpeech('no_text', {}), 1500, 'overlay.toastNoText', 'warn'],
    ['AI on', (s: OverlayService) => s.showAiCleanupToggled(true), 1400, 'overlay.toastAiCleanupOn', 'info'],
    ['AI off', (s: OverlayService) => s.showAiCleanupToggled(false), 1400, 'overlay.toastAiCleanupOff', 'info'],
    ['preset', (s: OverlayService) => s.showPresetSwitched('Mail'), 1600, 'overlay.toastPresetSwitched', 'info'],
  ] as const)('%s toast hides after %i ms', (_name, show, ms, key, tone) => {
    const service = makeService();
    show(service);
    expect(payloads('present_overlay')[0]).toMatchObject({ state: 'toast', toastText: translate(key, { name: 'Mail' }), toastTone: tone });
    vi.advanceTimersByTime(ms - 1);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(1);
  });

  it('an error hides after 4 s, unless a new show came first', () => {
    const service = makeService();
    service.showError('x');
    vi.advanceTimersByTime(4000);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(1);
    service.showError('y');
    vi.advanceTimersByTime(3000);
    service.showWaiting();
    vi.advanceTimersByTime(5000);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(1);
  });

  it('dispose stops the ticker and hides', () => {
    const service = makeService();
    service.startListeningTicker(1);
    service.dispose();
    const frames = payloads('update_overlay_state').length;
    vi.advanceTimersByTime(2000);
    expect(payloads('update_overlay_state')).toHaveLength(frames);
    expect(bridge.callsOf('hide_overlay')).toHaveLength(1);
  });
});
