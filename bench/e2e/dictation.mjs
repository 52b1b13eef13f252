// Dictation figures on the main road: key-up to stop sent, stop to final,
// final to paste done, key-up to text in the application, and the main
// page's JavaScript heap while idle with the recorder running. Page log
// lines are timed as they reach this script, so every figure carries the
// same small DevTools delay. Figures only; nothing passes or fails here.

import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { RIGHT_CTRL, speechWav, startCompanion } from '../../tests/e2e/companion.mjs';
import { call, launchBrowser, openPage, startVokra } from '../../tests/e2e/harness.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_DICTATIONS', 5, 1);
const IDLE_MS = sized('VOKRA_BENCH_IDLE_MS', 5000, 200);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-bench-dictation-'));
const wav = await speechWav(dir);
const server = await startCompanion();
const app = await startVokra(['--platform=sim']);
const browser = await launchBrowser({
  args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav.file}`],
});
const lines = [];
try {
  const main = await openPage(browser, app.windows.get('main'));
  const ok = async (cmd, args) => {
    const r = await call(main, cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.value;
  };
  await ok('store_set', { key: 'backendBaseUrl', value: `http://127.0.0.1:${server.port}` });
  main.on('console', (m) => lines.push({ at: performance.now(), text: m.text() }));
  await main.reload();
  await main.waitForFunction(() => window.__VOKRA__ !== undefined);
  const waitLine = async (text, from, timeoutMs = 30_000) => {
    const end = performance.now() + timeoutMs;
    for (;;) {
      const hit = lines.slice(from).find((l) => l.text.includes(text));
      if (hit) return hit.at;
      if (performance.now() > end) throw new Error(`no "${text}" within ${timeoutMs} ms`);
      await sleep(2);
    }
  };
  await waitLine('[websocket] Connected', 0);

  const figures = { upToStop: [], stopToFinal: [], finalToPaste: [], upToText: [] };
  for (let i = 0; i < RUNS; i++) {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    const mark = lines.length;
    await ok('sim:key', { vk: RIGHT_CTRL, down: true });
    await waitLine('[recorder] Start sent', mark);
    await sleep(wav.seconds * 1000 + 300);
    const up = performance.now();
    await ok('sim:key', { vk: RIGHT_CTRL, down: false });
    let textAt = 0;
    while (!textAt) {
      if ((await ok('sim:field', { window: opened.hwnd })).text !== '') textAt = performance.now();
      else if (performance.now() - up > 30_000) throw new Error('no text within 30 s');
    }
    const stop = await waitLine('[recorder] Stop sent', mark);
    const final = await waitLine('[server] message:final', mark);
    const paste = await waitLine('External text insertion succeeded', mark);
    figures.upToStop.push(stop - up);
    figures.stopToFinal.push(final - stop);
    figures.finalToPaste.push(paste - final);
    figures.upToText.push(textAt - up);
    await sleep(500);
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`dictation of ${wav.seconds.toFixed(2)} s of speech, ${RUNS} runs, median (min..max) ms:`);
  for (const [name, xs] of Object.entries(figures))
    console.log(`  ${name.padEnd(13)} ${median(xs).toFixed(0)} (${Math.min(...xs).toFixed(0)}..${Math.max(...xs).toFixed(0)})`);

  await sleep(IDLE_MS);
  const cdp = await browser.context.newCDPSession(main);
  await cdp.send('Performance.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const heap = metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? NaN;
  console.log(`  idle main page JS heap with the recorder running: ${(heap / 1024 / 1024).toFixed(1)} MiB`);
} finally {
  await browser.close();
  await app.stop();
  await server.stop();
  await rm(dir, { recursive: true, force: true });
}
