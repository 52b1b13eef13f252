// The overlay's native path with the real overlay page in headless Chromium:
// a presentation is acknowledged over the real bridge with its latency, and
// a page that went away is recovered by a re-created window (generation 1).

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { call, callOk, openPage, startSimSession, until } from './harness.mjs';

const logLines = async (file) => (await readFile(file, 'utf8').catch(() => '')).split('\n').map((l) => l.slice(l.indexOf('] ') + 2));

describe('the native overlay with its real page', () => {
  let session;
  let main;
  let overlay;

  before(async () => {
    session = await startSimSession();
    main = session.main;
    // The pre-warm builds the hidden window; its page then reports ready.
    overlay = await openPage(session.browser, await session.app.waitForWindow('overlay', 10000));
    await until(async () => (await logLines(session.app.logFile)).some((l) => l.startsWith('[overlay-health] page load finished show_id=0')), 'the page load of the pre-warmed overlay');
  });
  after(async () => session?.stop());

  const health = (showId) => callOk(main, 'get_overlay_health', { showId });

  it('acknowledges a presentation with its latency', async () => {
    const showId = await callOk(main, 'present_overlay', { data: { state: 'waiting', elapsedSec: 0, baseWidth: 360 } });
    assert.ok(showId >= 1);
    await until(async () => (await health(showId)).acked, 'a render acknowledgement of the show');
    const report = await health(showId);
    assert.equal(report.ackGeneration, 0);
    assert.ok(report.ackLatencyMs >= 0, `latency ${report.ackLatencyMs}`);
    assert.equal(report.window.visible, true);
    const ok = (await logLines(session.app.logFile)).find((l) => l.startsWith(`[overlay-health] render ack OK show_id=${showId} `));
    assert.match(ok, new RegExp(`^\\[overlay-health\\] render ack OK show_id=${showId} generation=0 latency_ms=\\d+ state=waiting content=\\d+(\\.\\d+)?x\\d+(\\.\\d+)? visibility=visible$`));
    await callOk(main, 'hide_overlay', {});
  });

  it('refuses a state the page does not draw, at presentation and update alike', async () => {
    const shown = await callOk(main, 'present_overlay', { data: { state: 'toast', toastText: 'AI cleanup on', toastTone: 'info' } });
    await until(async () => (await health(shown)).acked, 'the toast acknowledged');
    const heardBefore = await overlay.evaluate(() => document.querySelector('.overlay-stage')?.dataset.state);
    for (const [cmd, state] of [['present_overlay', 'Listening'], ['update_overlay_state', 'Listening'], ['present_overlay', 'blank'], ['update_overlay_state', 3]]) {
      const r = await call(main, cmd, { data: { state, elapsedSec: 1 } });
      assert.equal(r.ok, false, `${cmd} ${state}`);
      assert.match(r.error, /Unknown overlay state .*expected one of waiting, listening, thinking, fallback, failure, toast, error/);
    }
    // Nothing of the refused payloads reached the show or the page.
    const report = await health(shown);
    assert.equal(report.activeShowId, shown);
    assert.equal(report.recoveryStarted, false);
    assert.equal(await overlay.evaluate(() => document.querySelector('.overlay-stage')?.dataset.state), heardBefore);
    // "blank", what a hide leaves, may still come as an update.
    assert.equal((await call(main, 'update_overlay_state', { data: { state: 'blank' } })).ok, true);
    await callOk(main, 'hide_overlay', {});
  });

  it('draws an 8 MB toast as a short text and acknowledges it like any other', async () => {
    const showId = await main.evaluate(() =>
      window.__VOKRA__.invoke('present_overlay', { data: { state: 'toast', toastTone: 'warn', toastText: 'x'.repeat(8 * 1024 * 1024), baseWidth: 200 } }),
    );
    await until(async () => (await health(showId)).acked, 'the toast acknowledged', 15000);
    const shown = await overlay.evaluate(() => document.querySelector('.ov-toast')?.textContent ?? '');
    assert.ok(shown.length > 0 && shown.length <= 300, `${shown.length} characters drawn`);
    // The page still answers at once.
    const started = Date.now();
    await overlay.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.ok(Date.now() - started < 2000);
    await callOk(main, 'hide_overlay', {});
  });

  it('recovers a page that went away with generation 1', async () => {
    const before = session.app.windows.get('overlay');
    await overlay.close();
    const showId = await callOk(main, 'present_overlay', { data: { state: 'listening', elapsedSec: 1, bars: [] } });
    // No page acknowledges: the watchdog probes again, then destroys and rebuilds the window.
    await until(() => session.app.windows.get('overlay') !== before, 'a re-created overlay window', 10000);
    overlay = await openPage(session.browser, session.app.windows.get('overlay'));
    await until(async () => (await health(showId)).recoverySucceeded, 'an acknowledgement of generation 1', 10000);
    const report = await health(showId);
    assert.equal(report.activeGeneration, 1);
    assert.equal(report.recoveryStarted, true);
    assert.equal(report.acked, true);
    const lines = await logLines(session.app.logFile);
    assert.ok(lines.some((l) => l.startsWith(`[overlay-health] ack timeout phase=1 show_id=${showId} failure_class=`)));
    assert.ok(lines.some((l) => l.startsWith(`[overlay-health] ack timeout phase=2 show_id=${showId} failure_class=`)));
    assert.ok(lines.some((l) => l.startsWith(`[overlay-health] recovery begin show_id=${showId} `)));
    assert.ok(lines.some((l) => l.startsWith(`[overlay-health] render ack OK show_id=${showId} generation=1 `)));
  });
});
