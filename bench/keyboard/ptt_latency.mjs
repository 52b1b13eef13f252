// Latency from a sim: key press to the ptt-down event reaching the main page
// in headless Chromium (bridge round trip and event delivery included).
import { launchBrowser, openPage, startVokra } from '../../tests/e2e/harness.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_PTT_PRESSES', 200, 5);
const app = await startVokra(['--platform=sim']);
const browser = await launchBrowser();
try {
  const page = await openPage(browser, app.windows.get('main'));
  const samples = await page.evaluate(async (runs) => {
    const out = [];
    let resolveDown;
    await window.__VOKRA__.listen('ptt-down', () => resolveDown?.(performance.now()));
    for (let i = 0; i < runs; i++) {
      const heard = new Promise((r) => (resolveDown = r));
      const t0 = performance.now();
      window.__VOKRA__.invoke('sim:key', { vk: 163, down: true });
      out.push((await heard) - t0);
      await window.__VOKRA__.invoke('sim:key', { vk: 163, down: false });
    }
    return out;
  }, RUNS);
  samples.sort((a, b) => a - b);
  const pick = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))].toFixed(2);
  console.log(`key-down to ptt-down in page over ${RUNS} presses: median ${pick(0.5)} ms, p95 ${pick(0.95)} ms, max ${pick(1)} ms`);
} finally {
  await browser.close();
  await app.stop();
}
