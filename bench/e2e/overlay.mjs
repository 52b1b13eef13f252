// The overlay page in headless Chromium: the listening frames per second
// the page takes while still painting at least once per 33 ms, the
// service's frame spacing. Frames go from the main page to the overlay page
// over the real bridge, paced at each rate in turn; the overlay page notes
// every frame it applies and every paint. (`overlay-ack.mjs` measures
// `present_overlay` to the render acknowledgement.)
// Figures only; nothing passes or fails here.

import { launchBrowser, openPage, startVokra } from '../../tests/e2e/harness.mjs';
import { SMALL, sized } from '../common/small.mjs';

const RATES = (process.env.VOKRA_BENCH_OVERLAY_RATES || (SMALL ? '0,30' : '0,30,60,120,240,480,960')).split(',').map(Number);
const SECONDS = sized('VOKRA_BENCH_OVERLAY_SECONDS', 3, 0.3);
const THROTTLE_MS = 1000 / 30;

const app = await startVokra([]);
const browser = await launchBrowser();
try {
  const main = await openPage(browser, app.windows.get('main'));
  const overlay = await openPage(browser, await app.waitForWindow('overlay', 10000));
  await overlay.setViewportSize({ width: 360, height: 64 });
  await overlay.waitForFunction(() => document.querySelector('.overlay-stage') !== null);
  const common = { theme: 'black-rainbow', barCount: 24, baseWidth: 360, showDuration: true, locale: 'en' };

  await main.evaluate((c) => window.__VOKRA__.emitTo('overlay', 'overlay-state', { ...c, state: 'listening', elapsedSec: 1, _overlayShowId: 1 }), common);
  await overlay.waitForFunction(() => document.querySelector('.overlay-stage').dataset.phase === 'listening');

  console.log(`overlay page, listening frames with 24 bars, ${SECONDS} s per rate (paint gaps must stay within ${THROTTLE_MS.toFixed(1)} ms):`);
  let sustained = 0;
  for (const rate of RATES) {
    // The overlay page notes each frame it receives, each paint and each long task.
    await overlay.evaluate(async () => {
      const bench = { received: 0, paints: [], longTasks: 0, stop: false };
      window.__bench = bench;
      bench.unlisten = await window.__VOKRA__.listen('overlay-state', () => (bench.received += 1));
      bench.observer = new PerformanceObserver((list) => (bench.longTasks += list.getEntries().length));
      bench.observer.observe({ type: 'longtask' });
      const paint = (t) => {
        bench.paints.push(t);
        if (!bench.stop) requestAnimationFrame(paint);
      };
      requestAnimationFrame(paint);
    });
    const sent = await main.evaluate(
      async ([rate, seconds, c]) => {
        const interval = 1000 / rate;
        const start = performance.now();
        let n = 0;
        while (rate > 0 && performance.now() - start < seconds * 1000) {
          n += 1;
          const bars = Array.from({ length: 24 }, (_, i) => 3 + ((n * 7 + i * 5) % 16));
          await window.__VOKRA__.emitTo('overlay', 'overlay-state', { ...c, state: 'listening', elapsedSec: n / rate, bars });
          const due = start + n * interval;
          const wait = due - performance.now();
          if (wait > 0) await new Promise((r) => setTimeout(r, wait));
        }
        if (rate === 0) await new Promise((r) => setTimeout(r, seconds * 1000));
        return { n, seconds: (performance.now() - start) / 1000 };
      },
      [rate, SECONDS, common],
    );
    await new Promise((r) => setTimeout(r, 300));
    const seen = await overlay.evaluate(() => {
      const bench = window.__bench;
      bench.stop = true;
      bench.unlisten();
      bench.observer.disconnect();
      const p = bench.paints;
      const gaps = p.slice(1).map((t, i) => t - p[i]).sort((a, b) => a - b);
      const at = (q) => gaps[Math.min(gaps.length - 1, Math.floor((q / 100) * gaps.length))] ?? 0;
      return { p50: at(50), p95: at(95), max: gaps.at(-1) ?? 0, received: bench.received, longTasks: bench.longTasks };
    });
    const sentRate = sent.n / sent.seconds;
    // A paint gap of two display frames (33.4 ms at 60 Hz) still meets the spacing.
    const keeps = seen.p95 <= THROTTLE_MS + 1 && seen.received >= sent.n;
    if (keeps) sustained = Math.max(sustained, sentRate);
    console.log(
      `  asked ${String(rate).padStart(4)}/s  sent ${sentRate.toFixed(0).padStart(4)}/s  paint gap p50 ${seen.p50.toFixed(1)} ms  p95 ${seen.p95.toFixed(1)} ms  max ${seen.max.toFixed(1)} ms  received ${seen.received}/${sent.n}  long tasks ${seen.longTasks}  ${keeps ? 'keeps up' : 'falls behind'}`,
    );
  }
  console.log(`  sustained: ${sustained.toFixed(0)} listening frames/s with paints at least every ${THROTTLE_MS.toFixed(1)} ms (the service sends at most 30/s)`);
} finally {
  await browser.close();
  await app.stop();
}
