// Overlay show to first frame on a real X11 desktop (Xvfb + openbox): the
// overlay is a WebKitGTK window. For each show: `present_overlay` to the
// page's render acknowledgement (stamped natively at both ends), and the
// call to the first screenshot of the root window whose pixels in the
// overlay's rectangle differ from the hidden state (a screenshot takes tens
// of milliseconds, which bounds the resolution of that figure).
// Figures only; nothing passes or fails here.

import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { launchBrowser, openPage, startVokra, until, logText } from '../../tests/e2e/harness.mjs';
import { startXDesktop } from '../../tests/e2e/xdesktop.mjs';
import { sized } from '../common/small.mjs';

const run = promisify(execFile);
const RUNS = sized('VOKRA_BENCH_X11_OVERLAY_RUNS', 20, 2);

const desktop = await startXDesktop();
const app = await startVokra([], { DISPLAY: desktop.display });
const browser = await launchBrowser();
const crop = (r) => `${r.width}x${r.height}+${r.x}+${r.y}`;
const grab = async (r) => (await run('import', ['-window', 'root', '-crop', crop(r), 'rgb:-'], { env: desktop.env, encoding: 'buffer', maxBuffer: 1 << 24 })).stdout;

try {
  const main = await openPage(browser, app.windows.get('main'));
  await until(async () => /page load finished show_id=0/.test(await logText(app)), 'the pre-warmed overlay page', 20_000);
  const invoke = (cmd, args) => main.evaluate(([c, a]) => window.__VOKRA__.invoke(c, a), [cmd, args]);
  const acks = [];
  const pixels = [];
  let rect;
  let hidden;
  for (let i = 0; i < RUNS; i += 1) {
    const t0 = performance.now();
    const showId = await invoke('present_overlay', { data: { state: 'waiting', elapsedSec: 0, baseWidth: 360 } });
    if (!rect) {
      const h = await invoke('get_overlay_health', { showId });
      rect = { x: h.window.position.x, y: h.window.position.y, width: h.window.size.width, height: h.window.size.height };
    }
    if (hidden) {
      for (;;) {
        const shot = await grab(rect);
        if (!shot.equals(hidden)) break;
        if (performance.now() - t0 > 5000) break;
      }
      pixels.push(performance.now() - t0);
    }
    for (;;) {
      const h = await invoke('get_overlay_health', { showId });
      if (h.acked) {
        acks.push(h.ackLatencyMs);
        break;
      }
      if (performance.now() - t0 > 5000) break;
    }
    await invoke('hide_overlay', {});
    await new Promise((r) => setTimeout(r, 400));
    if (!hidden) hidden = await grab(rect);
  }
  const stats = (list) => {
    const s = [...list].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor((q / 100) * s.length))];
    return `median ${Math.round(at(50))} ms  p95 ${Math.round(at(95))} ms  min ${Math.round(s[0])}  max ${Math.round(s.at(-1))} (n=${s.length})`;
  };
  const grabs = [];
  for (let i = 0; i < 10; i += 1) {
    const t = performance.now();
    await grab(rect);
    grabs.push(performance.now() - t);
  }
  console.log(`one screenshot of the rectangle alone: ${stats(grabs)}`);
  console.log(`first show after start, present_overlay to render acknowledgement: ${acks[0]} ms`);
  console.log(`present_overlay to render acknowledgement: ${stats(acks.slice(1))}`);
  console.log(`present_overlay to first pixels in a root screenshot: ${stats(pixels)}`);
} finally {
  await browser.close();
  await app.stop();
  await desktop.stop();
}
