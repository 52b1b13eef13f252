// Bridge figures of the real program: start to bridge ready, round trip of a
// trivial command from Chromium (p50/p99), resident memory when idle.
// Figures only; nothing here passes or fails on a number.

import { readFile } from 'node:fs/promises';
import { performance } from 'node:perf_hooks';
import { credentialsOf, launchBrowser, nextMessage, openPage, startVokra, tryUpgrade } from '../../tests/e2e/harness.mjs';
import { sized } from '../common/small.mjs';

const CALLS = sized('VOKRA_BENCH_CALLS', 2000, 20);
const STARTS = sized('VOKRA_BENCH_STARTS', 5, 1);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function residentKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
}

async function startToReady() {
  const times = [];
  for (let i = 0; i < STARTS; i++) {
    const t0 = performance.now();
    const app = await startVokra();
    try {
      const { socket } = await tryUpgrade(app.port, { ...credentialsOf(app.windows.get('main')), origin: app.origin });
      socket.send(JSON.stringify({ t: 'invoke', id: 1, cmd: 'shell:app.getName', args: {} }));
      await nextMessage(socket);
      times.push(performance.now() - t0);
      socket.close();
    } finally {
      await app.stop();
    }
  }
  times.sort((a, b) => a - b);
  console.log(`start to bridge ready: median ${percentile(times, 50).toFixed(1)} ms over ${STARTS} starts (min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)})`);
}

async function roundTripAndMemory() {
  const app = await startVokra();
  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, app.windows.get('main'));
    const samples = await page.evaluate(async (calls) => {
      const out = [];
      for (let i = 0; i < 50; i++) await window.__VOKRA__.invoke('shell:app.getVersion', {});
      for (let i = 0; i < calls; i++) {
        const t = performance.now();
        await window.__VOKRA__.invoke('shell:app.getVersion', {});
        out.push(performance.now() - t);
      }
      return out;
    }, CALLS);
    samples.sort((a, b) => a - b);
    console.log(
      `round trip from Chromium (shell:app.getVersion, ${CALLS} calls): p50 ${(percentile(samples, 50) * 1000).toFixed(0)} µs, p99 ${(percentile(samples, 99) * 1000).toFixed(0)} µs`,
    );
    await new Promise((r) => setTimeout(r, 1000));
    console.log(`resident memory of idle vokra with the main page connected: ${((await residentKiB(app.child.pid)) / 1024).toFixed(1)} MiB`);
  } finally {
    await browser.close();
    await app.stop();
  }
}

await startToReady();
await roundTripAndMemory();
