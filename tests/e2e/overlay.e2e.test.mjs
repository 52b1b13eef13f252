// The real overlay page, served by the program, in headless Chromium: fed
// `overlay-state` the way the native side delivers it, every state drawn in
// both languages and every bar theme (screenshots go to build/e2e-output/overlay,
// for eyes, not for asserting), the two-frame rule, the card's copy hotkey
// and reduced motion; then driven by the native overlay commands themselves.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { call, callOk, openOverlayPage, openPage, outputDir, pageErrors, startSimSession, until } from './harness.mjs';

const OUTPUT = await outputDir('e2e-output', 'overlay');

const COMMON = { micSourceMode: null, micSourceLabel: '', showDuration: true, baseWidth: 360, barCount: 24, customWave: { mode: 'gradient', from: '#a78bfa', to: '#f472b6' } };
const BARS = Array.from({ length: 24 }, (_, i) => 4 + Math.round(12 * Math.abs(Math.sin(i / 2.5))));

// [name, payloads sent in order, window size]
const STATES = [
  ['waiting', [{ state: 'waiting', elapsedSec: 0 }], [360, 64]],
  ['listening', [{ state: 'waiting' }, { state: 'listening', elapsedSec: 42.4, bars: BARS }], [360, 64]],
  ['listening-warning', [{ state: 'waiting' }, { state: 'listening', elapsedSec: 12, bars: BARS, warning: 'Move closer to the mic', warningTone: 'warn' }], [480, 64]],
  ['listening-no-signal', [{ state: 'waiting' }, { state: 'listening', elapsedSec: 6, bars: BARS, warning: 'No sound detected', warningTone: 'error' }], [360, 64]],
  ['listening-countdown', [{ state: 'waiting' }, { state: 'listening', elapsedSec: 291, bars: BARS }], [360, 64]],
  [
    'listening-live',
    [{ state: 'waiting' }, { state: 'listening', elapsedSec: 8, bars: BARS, streaming: true, streamingText: 'Let us meet with the team at three this afternoon', micSourceMode: 'fixed', micSourceLabel: 'USB Microphone' }],
    [480, 244],
  ],
  ['thinking', [{ state: 'thinking', elapsedSec: 20 }], [360, 64]],
  ['thinking-ai', [{ state: 'thinking', elapsedSec: 20, thinkingAi: true, micSourceMode: 'auto', micSourceLabel: 'Built-in' }], [480, 104]],
  ['thinking-late', [{ state: 'thinking', elapsedSec: 20, thinkingNote: 'late' }], [360, 64]],
  ['fallback', [{ state: 'fallback', fallbackText: 'Dictated text that could not be typed into the application.', fallbackReason: 'not_editable', cardToken: 3 }], [520, 224]],
  ['fallback-timeout', [{ state: 'fallback', fallbackText: 'Maybe typed, maybe not.', fallbackReason: 'insertion_timeout', cardToken: 3 }], [520, 224]],
  ['fallback-empty', [{ state: 'fallback', fallbackText: '', fallbackReason: 'not_editable', cardToken: 3 }], [520, 224]],
  ['failure', [{ state: 'failure', failureTitle: 'Connection lost', failureDetail: 'The server closed the connection.', failureRecovery: 'history', cardToken: 4 }], [480, 176]],
  ['toast', [{ state: 'toast', toastText: 'AI cleanup on', toastTone: 'info' }], [360, 64]],
  ['toast-warn', [{ state: 'toast', toastText: 'No speech detected', toastTone: 'warn' }], [360, 64]],
  ['error', [{ state: 'error', errorMessage: 'The microphone could not be opened' }], [360, 64]],
];

describe('the overlay page', () => {
  let session;
  let main;
  let overlay;
  let show = 0;

  // Delivers payloads to the overlay page as the native side does, each one a new presentation.
  async function deliver(payloads, extra = {}) {
    show += 1;
    await main.evaluate(
      async ([payloads, show]) => {
        for (const p of payloads) await window.__VOKRA__.emitTo('overlay', 'overlay-state', { ...p, _overlayShowId: show, _overlayGeneration: 0, _overlayProbe: false });
      },
      [payloads.map((p) => ({ ...COMMON, ...extra, ...p })), show],
    );
    // The same state can follow itself: only the presentation tells this delivery from the one before.
    const last = payloads.at(-1).state;
    await overlay.waitForFunction(
      ([state, show]) => {
        const stage = document.querySelector('.overlay-stage');
        return stage?.dataset.state === state && stage.dataset.presentation === String(show);
      },
      [last, show],
      { timeout: 5000 },
    );
  }

  const frames = (n) => overlay.evaluate((n) => new Promise((resolve) => {
    const step = (left) => requestAnimationFrame(() => (left <= 1 ? resolve() : step(left - 1)));
    step(n);
  }), n);

  // Waits for the short animations (width, showing late) to end; the endless and slow ones keep running.
  const settled = () =>
    overlay.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity && a.effect?.getComputedTiming().activeDuration <= 1000)
          .map((a) => a.finished.catch(() => undefined)),
      ),
    );

  before(async () => {
    session = await startSimSession();
    main = session.main;
    overlay = await openPage(session.browser, await session.app.waitForWindow('overlay', 10000));
    // Every frame the overlay page sends and gets, from its first call on.
    overlay.sent = [];
    overlay.answers = [];
    overlay.on('websocket', (ws) => {
      ws.on('framesent', ({ payload }) => overlay.sent.push(String(payload)));
      ws.on('framereceived', ({ payload }) => overlay.answers.push(String(payload)));
    });
    await overlay.reload();
    await overlay.waitForFunction(() => window.__VOKRA__ !== undefined);
    // Ready only once its state subscription is in place.
    await overlay.waitForFunction(() => document.querySelector('.overlay-stage') !== null, null, { timeout: 5000 });
  });
  after(async () => {
    await session?.stop();
  });

  it('draws every state in both languages and every bar theme', async () => {
    await mkdir(OUTPUT, { recursive: true });
    for (const locale of ['en', 'zh-CN']) {
      for (const theme of ['black-blue', 'black-rainbow', 'black-white', 'custom']) {
        for (const [name, payloads, [width, height]] of STATES) {
          await overlay.setViewportSize({ width, height });
          await deliver(payloads, { locale, theme });
          await frames(3);
          await settled();
          const box = await overlay.locator('[data-overlay-content]').boundingBox();
          assert.ok(box && box.width > 0 && box.height > 0, `${name} draws its content`);
          // Everything sits inside the window it would be given.
          assert.ok(box.y >= 0 && box.y + box.height <= height && box.x >= 0 && box.x + box.width <= width, `${name} fits ${width}x${height}: ${JSON.stringify(box)}`);
          await overlay.screenshot({ path: path.join(OUTPUT, `${name}-${theme}-${locale}.png`), omitBackground: true });
        }
      }
    }
    // The texts follow the payload's language.
    await deliver([{ state: 'thinking', elapsedSec: 3 }], { locale: 'en' });
    assert.equal(await overlay.locator('.ov-processing').innerText(), 'Transcribing…');
    await deliver([{ state: 'thinking', elapsedSec: 3 }], { locale: 'zh-CN' });
    assert.equal(await overlay.locator('.ov-processing').innerText(), '识别中…');
    await deliver([{ state: 'waiting' }, { state: 'listening', elapsedSec: 245, bars: BARS, warning: 'w', warningTone: 'warn' }], { locale: 'en' });
    assert.equal(await overlay.locator('.ov-time').innerText(), '55s left');
    assert.equal(await overlay.locator('.ov-bar').count(), 12);
    assert.deepEqual(pageErrors(overlay), []);
  });

  it('shows bars only two frames after a waiting payload, even when listening follows at once', async () => {
    // The page's animation frames are held and let through one at a time.
    await overlay.evaluate(() => {
      const queue = [];
      let next = 0;
      window.__realFrames = [window.requestAnimationFrame, window.cancelAnimationFrame];
      window.requestAnimationFrame = (callback) => {
        queue.push({ id: ++next, callback });
        return next;
      };
      window.cancelAnimationFrame = (id) => {
        const at = queue.findIndex((e) => e.id === id);
        if (at >= 0) queue.splice(at, 1);
      };
      window.__frame = () => {
        for (const e of queue.splice(0)) e.callback(performance.now());
      };
    });
    const shown = () =>
      overlay.evaluate(() => `${document.querySelector('.overlay-stage').dataset.state}/${document.querySelector('.overlay-stage').dataset.phase}/${document.querySelectorAll('.ov-bar').length}`);
    const frame = async () => {
      await overlay.evaluate(() => window.__frame());
      await new Promise((resolve) => setTimeout(resolve, 100));
    };
    try {
      await main.evaluate(async (c) => {
        await window.__VOKRA__.emitTo('overlay', 'overlay-state', { ...c, state: 'waiting', _overlayShowId: 900 });
        await window.__VOKRA__.emitTo('overlay', 'overlay-state', { ...c, state: 'listening', elapsedSec: 1, bars: [9, 9, 9] });
      }, { ...COMMON, locale: 'en' });
      // The test before ends listening too: wait for this presentation's listening.
      await overlay.waitForFunction(
        () => {
          const stage = document.querySelector('.overlay-stage');
          return stage.dataset.state === 'listening' && stage.dataset.presentation === '900';
        },
        null,
        { timeout: 5000, polling: 50 },
      );
      assert.equal(await shown(), 'listening/preparing/0');
      await frame();
      assert.equal(await shown(), 'listening/preparing/0');
      // React draws the second frame's change when it gets to it, which on a busy machine is later than any fixed pause.
      await overlay.evaluate(() => window.__frame());
      await overlay.waitForFunction(
        () => document.querySelector('.overlay-stage').dataset.phase === 'listening' && document.querySelectorAll('.ov-bar').length === 24,
        null,
        { timeout: 5000, polling: 50 },
      );
    } finally {
      await overlay.evaluate(() => {
        [window.requestAnimationFrame, window.cancelAnimationFrame] = window.__realFrames;
      });
    }
    // Without a pending wait a listening payload shows at once.
    await main.evaluate(() => window.__VOKRA__.emitTo('overlay', 'overlay-state', { state: 'listening', elapsedSec: 2, bars: [9, 9, 9] }));
    await overlay.waitForFunction(() => document.querySelector('.ov-time')?.innerText === '2s', null, { timeout: 5000 });
    assert.equal(await overlay.evaluate(() => document.querySelector('.overlay-stage').dataset.phase), 'listening');
  });

  it('copies the result card on its own hotkey token only, then dismisses it', async () => {
    await main.evaluate(async () => {
      window.__dismissed = [];
      await window.__VOKRA__.listen('overlay-card-dismissed', (p) => window.__dismissed.push(p));
    });
    await call(main, 'sim:clipboard', { text: 'before' });
    await deliver([{ state: 'fallback', fallbackText: 'the card text', fallbackReason: 'not_editable', cardToken: 21 }], { locale: 'en' });
    for (const token of [20, 0]) {
      await main.evaluate((token) => window.__VOKRA__.emitTo('overlay', 'card-hotkey', { action: 'copy', token }), token);
    }
    await frames(5);
    assert.equal((await call(main, 'sim:clipboard', {})).value.text, 'before');
    assert.equal(await overlay.locator('.ov-copy-button').innerText(), 'Copy (Ctrl+C)');
    await main.evaluate(() => window.__VOKRA__.emitTo('overlay', 'card-hotkey', { action: 'copy', token: 21 }));
    await until(async () => (await call(main, 'sim:clipboard', {})).value.text === 'the card text', 'the card text on the clipboard');
    await overlay.waitForFunction(() => document.querySelector('.ov-copy-button')?.innerText === 'Copied', null, { timeout: 5000 });
    await until(() => main.evaluate(() => window.__dismissed.length === 1), 'the dismissal');
    assert.deepEqual(await main.evaluate(() => window.__dismissed), [{ reason: 'copied', token: 21 }]);
  });

  it('runs no animation when the user prefers reduced motion', async () => {
    const animated = () =>
      overlay.evaluate(() => {
        const dot = document.querySelector('.ov-dots span');
        return dot ? getComputedStyle(dot).animationName : 'missing';
      });
    await overlay.emulateMedia({ reducedMotion: 'no-preference' });
    await deliver([{ state: 'waiting' }], { locale: 'en' });
    assert.equal(await animated(), 'ov-dot');
    await overlay.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await animated(), 'none');
    await deliver([{ state: 'waiting' }, { state: 'listening', elapsedSec: 291, bars: BARS }], { locale: 'en' });
    await overlay.waitForFunction(() => document.querySelector('.ov-time') !== null, null, { timeout: 5000 });
    const styles = await overlay.evaluate(() => ({
      time: getComputedStyle(document.querySelector('.ov-time')).animationName,
      bar: getComputedStyle(document.querySelector('.ov-bar')).transitionDuration,
    }));
    assert.deepEqual(styles, { time: 'none', bar: '0s' });
    await overlay.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(await overlay.evaluate(() => getComputedStyle(document.querySelector('.ov-time')).animationName), 'ov-pulse');
  });

  it('answers a ping with its sequence number and calls nothing outside its window\'s allow-list', async () => {
    await main.evaluate(() => window.__VOKRA__.emitTo('overlay', 'overlay-ping', 7));
    await until(() => overlay.sent.some((f) => f.includes('"overlay_pong"') && f.includes('"seq":7')), 'the pong');
    assert.ok(overlay.answers.length > 0);
    assert.deepEqual(overlay.answers.filter((a) => a.includes('is not allowed to call')), []);
  });
});

describe('the overlay page with the native overlay commands', () => {
  let session;
  let main;
  let overlay;

  const ok = (cmd, args) => callOk(main, cmd, args);
  const health = (showId) => ok('get_overlay_health', { showId });

  before(async () => {
    session = await startSimSession();
    main = session.main;
    overlay = await openOverlayPage(session);
  });
  after(async () => {
    await session?.stop();
  });

  it('acknowledges a presentation with its show id, and an update draws without a new show', async () => {
    const showId = await ok('present_overlay', { data: { ...COMMON, locale: 'en', theme: 'black-blue', state: 'waiting', elapsedSec: 0 } });
    assert.ok(showId >= 1);
    const report = await until(async () => {
      const h = await health(showId);
      return h.acked ? h : null;
    }, 'the render acknowledgement');
    assert.equal(report.activeShowId, showId);
    assert.equal(report.activeGeneration, 0);
    assert.ok(report.ackLatencyMs >= 0 && report.ackLatencyMs < 5000, JSON.stringify(report));
    await ok('update_overlay_state', { data: { ...COMMON, locale: 'en', state: 'listening', elapsedSec: 3, bars: BARS } });
    await overlay.waitForFunction(() => document.querySelector('.ov-time')?.innerText === '3s', null, { timeout: 5000 });
    await ok('hide_overlay', {});
    await overlay.waitForFunction(() => document.querySelector('.overlay-stage').dataset.state === 'blank', null, { timeout: 5000 });
    assert.equal((await health(showId)).activeShowId, 0);
  });

  it('a dismissed card hides its own presentation and never the one after it', async () => {
    const card = { ...COMMON, locale: 'en', state: 'fallback', fallbackText: 'kept', fallbackReason: 'not_editable', cardToken: 31 };
    const shown = (id) => overlay.waitForFunction((id) => document.querySelector('.overlay-stage')?.dataset.presentation === String(id), id, { timeout: 60_000 });
    const first = await ok('present_overlay', { data: card });
    await shown(first);
    // The card's hide reaches the program only after the next dictation presented.
    const next = await ok('present_overlay', { data: { ...COMMON, locale: 'en', state: 'waiting', elapsedSec: 0 } });
    assert.equal((await call(overlay, 'hide_overlay', { showId: first })).ok, true);
    assert.equal((await health(next)).activeShowId, next);
    await shown(next);
    assert.equal(await overlay.evaluate(() => document.querySelector('.overlay-stage').dataset.state), 'waiting');

    // A card dismissed while it is showing hides the overlay.
    const third = await ok('present_overlay', { data: { ...card, cardToken: 32 } });
    await shown(third);
    await main.evaluate(() => window.__VOKRA__.emitTo('overlay', 'card-hotkey', { action: 'copy', token: 32 }));
    await overlay.waitForFunction(() => document.querySelector('.overlay-stage').dataset.state === 'blank', null, { timeout: 60_000 });
    assert.equal((await health(third)).activeShowId, 0);
  });
});
