// Quitting while a show's threads still run: the real program, started
// headless, presents the overlay through the bridge and is told to quit at a
// random moment of the show's watchdog and topmost keeper (no overlay page
// answers, so the watchdog goes through both probes and the recovery).
// Every run must end with exit code 0.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { callOk, launchBrowser, openPage, startVokra } from './harness.mjs';

const RUNS = 50;
const AT_ONCE = 10;
// The watchdog probes again at 1.2 s, gives up at 1.9 s, then rebuilds the window and judges it 2 s later.
const LATEST_QUIT_MS = 4200;

describe('quitting during an overlay show', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => browser?.close());

  async function presentThenQuit(delayMs) {
    const app = await startVokra();
    try {
      const main = await openPage(browser, app.windows.get('main'));
      const showId = await callOk(main, 'present_overlay', { data: { state: 'waiting', elapsedSec: 0, baseWidth: 200 } });
      await new Promise((resolve) => setTimeout(resolve, delayMs));
      await main.close();
      app.child.kill('SIGTERM');
      const { code, signal } = await app.exited;
      return { delayMs, showId, code, signal, tail: code === 0 ? '' : app.output().slice(-1500) };
    } finally {
      await app.stop();
    }
  }

  it(`exits with 0 in each of ${RUNS} quits at random moments after a present`, async () => {
    const outcomes = [];
    for (let done = 0; done < RUNS; done += AT_ONCE) {
      const batch = Array.from({ length: Math.min(AT_ONCE, RUNS - done) }, () => presentThenQuit(Math.floor(Math.random() * LATEST_QUIT_MS)));
      outcomes.push(...(await Promise.all(batch)));
    }
    for (const o of outcomes) assert.ok(o.showId >= 1, `present answered ${o.showId}`);
    const failed = outcomes.filter((o) => o.code !== 0 || o.signal !== null);
    assert.deepEqual(failed, [], `${failed.length} of ${RUNS} quits did not exit cleanly`);
  });
});
