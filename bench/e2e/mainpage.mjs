// Main page figures: from navigation to the first useful paint (Home drawn
// with its frame) and to interactive (statistics read through the bridge and
// the main thread idle), with the bridge connected; and the JavaScript each
// page loads, gzipped. Figures only; nothing passes or fails here.

import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { call, launchBrowser, openPage, ROOT, startVokra } from '../../tests/e2e/harness.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_PAGE_LOADS', 10, 1);
const DIST = path.join(ROOT, 'frontend', 'dist');

// Runs in the page before its scripts: notes when Home is first painted and
// when the page is first idle after its statistics arrived.
function watchStartup() {
  window.__marks = {};
  // Checked once per frame: the time is that of the frame that shows it.
  const check = () => {
    if (!window.__marks.useful && document.querySelector('[data-testid=home-page]')) window.__marks.useful = performance.now();
    const stat = document.querySelector('[data-stat=chars] .stat-value');
    if (window.__marks.useful && stat && stat.textContent !== '0') {
      requestIdleCallback(() => (window.__marks.interactive ??= performance.now()));
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

async function pageScripts(html) {
  const text = await readFile(path.join(DIST, html), 'utf8');
  const files = [...text.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  let raw = 0;
  let gz = 0;
  for (const file of files) {
    const bytes = await readFile(path.join(DIST, file));
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
  }
  return { files: files.length, raw, gz };
}

const app = await startVokra([]);
const browser = await launchBrowser();
try {
  const first = await openPage(browser, app.windows.get('main'));
  await call(first, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
  await call(first, 'store_set', { key: 'stats', value: { totalDurationSec: 3630, totalChars: 12345 } });
  await first.close();
  await browser.context.addInitScript(watchStartup);
  const useful = [];
  const interactive = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await openPage(browser, app.windows.get('main'));
    await page.waitForFunction(() => window.__marks.interactive !== undefined, null, { timeout: 15000 });
    const marks = await page.evaluate(() => window.__marks);
    useful.push(marks.useful);
    interactive.push(marks.interactive);
    await page.close();
  }
  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(`main page, ${RUNS} loads (navigation start = 0):`);
  console.log(`  first useful paint   p50 ${ms(percentile(useful, 50))}  p90 ${ms(percentile(useful, 90))}`);
  console.log(`  interactive          p50 ${ms(percentile(interactive, 50))}  p90 ${ms(percentile(interactive, 90))}`);
  for (const html of ['index.html', 'overlay.html', 'update-notification.html']) {
    const s = await pageScripts(html);
    console.log(`  ${html.padEnd(26)} JavaScript ${s.files} files, ${(s.raw / 1024).toFixed(1)} KiB, gzip ${(s.gz / 1024).toFixed(1)} KiB`);
  }
} finally {
  await browser.close();
  await app.stop();
}
