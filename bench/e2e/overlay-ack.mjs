// From `present_overlay` to the overlay page's render acknowledgement, in
// headless Chromium over the real bridge: the native side stamps both ends,
// so the figure is the page's own latency (emit, two frames, answer).
// Figures only; nothing passes or fails here.

import { launchBrowser, openPage, startVokra } from '../../tests/e2e/harness.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_OVERLAY_ACK_RUNS', 60, 3);

const app = await startVokra([]);
const browser = await launchBrowser();
try {
  const main = await openPage(browser, app.windows.get('main'));
  await openPage(browser, await app.waitForWindow('overlay', 10000));
  const latencies = await main.evaluate(async (runs) => {
    const invoke = window.__VOKRA__.invoke;
    const out = [];
    for (let i = 0; i < runs; i += 1) {
      const showId = await invoke('present_overlay', { data: { state: i % 2 ? 'listening' : 'waiting', elapsedSec: i, bars: [] } });
      const start = performance.now();
      for (;;) {
        const h = await invoke('get_overlay_health', { showId });
        if (h.acked) {
          out.push(h.ackLatencyMs);
          break;
        }
        if (performance.now() - start > 5000) {
          out.push(null);
          break;
        }
        await new Promise((r) => setTimeout(r, 2));
      }
      await invoke('hide_overlay', {});
      await new Promise((r) => setTimeout(r, 120));
    }
    return out;
  }, RUNS);
  const got = latencies.filter((v) => v !== null).sort((a, b) => a - b);
  const at = (q) => got[Math.min(got.length - 1, Math.floor((q / 100) * got.length))];
  console.log(`present_overlay to render acknowledgement, ${got.length}/${RUNS} acknowledged: p50 ${at(50)} ms  p95 ${at(95)} ms  max ${got.at(-1)} ms`);
} finally {
  await browser.close();
  await app.stop();
}
