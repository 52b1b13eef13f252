// The main window in the program's own Chromium (headless): from starting
// `vokra` to the main page's bridge connection and to the client's first own
// log line (its boot has read the settings and made its provider), beside
// the same browser alone answering over DevTools, and the
// memory of `vokra` plus every browser process at idle with the main window
// shown, hidden (minimised, told memory is short) and shown again. Figures
// only; nothing passes or fails here.

import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { credentialsOf, logText, nextMessage, processGroup, startVokra, tryUpgrade } from '../../tests/e2e/harness.mjs';
import { answeredAfter, switchesOf } from './browser-alone.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_CHROMIUM_STARTS', 3, 1);
const IDLE_MS = sized('VOKRA_BENCH_IDLE_MS', 8000, 200);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitLog(app, pattern, timeoutMs = 60_000) {
  const end = performance.now() + timeoutMs;
  for (;;) {
    const match = pattern.exec(await logText(app));
    if (match) return { at: performance.now(), match };
    if (performance.now() > end) throw new Error(`no ${pattern} in the log within ${timeoutMs} ms`);
    await sleep(5);
  }
}

// Resident and proportional set sizes in KiB of `vokra` and the browser's group.
function memory(vokraPid, browserGroup) {
  let rss = 0;
  let pss = 0;
  let processes = 0;
  for (const pid of [vokraPid, ...processGroup(browserGroup).map((p) => p.pid)]) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      processes += 1;
    } catch {
      // Gone while we looked.
    }
  }
  return { rss, pss, processes };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

const connected = [];
const booted = [];
let figures = null;
let switches = [];
for (let i = 0; i < RUNS; i++) {
  const start = performance.now();
  const app = await startVokra([], { VOKRA_WEBVIEW: 'chromium-headless' });
  try {
    connected.push((await waitLog(app, /\[shell\] bridge: window main connected/)).at - start);
    booted.push((await waitLog(app, /\] \[(?:INFO|WARN|ERROR)\] \[/)).at - start);
    if (i < RUNS - 1) continue;

    const browser = Number((await waitLog(app, /\[chromium\] started \S+ \(pid (\d+)\)/)).match[1]);
    switches = switchesOf(browser);
    const { token } = credentialsOf(app.windows.get('overlay') ?? (await app.waitForWindow('overlay')));
    const { socket } = await tryUpgrade(app.port, { label: 'overlay', token, origin: app.origin });
    let id = 0;
    const shell = async (op, label) => {
      socket.send(JSON.stringify({ t: 'invoke', id: ++id, cmd: `shell:${op}`, args: { label } }));
      const answer = await nextMessage(socket);
      if (!answer.ok) throw new Error(`${op}: ${answer.error}`);
    };
    await sleep(IDLE_MS);
    const shown = memory(app.child.pid, browser);
    await shell('window.hide', 'main');
    await sleep(IDLE_MS);
    const hidden = memory(app.child.pid, browser);
    await shell('window.show', 'main');
    await sleep(IDLE_MS);
    const again = memory(app.child.pid, browser);
    socket.close();
    figures = { shown, hidden, again };
  } finally {
    await app.stop();
  }
}

const alone = [];
for (let i = 0; i < RUNS; i++) alone.push(await answeredAfter(switches));

const ms = (v) => `${v.toFixed(0)} ms`;
console.log(`Chromium host (headless), ${RUNS} starts of vokra (median, min-max):`);
console.log(`  start to main page bridge connection   ${ms(median(connected))}  (${ms(Math.min(...connected))}-${ms(Math.max(...connected))})`);
console.log(`  start to the client's first log line   ${ms(median(booted))}  (${ms(Math.min(...booted))}-${ms(Math.max(...booted))})`);
console.log(`  the browser alone, same switches, to its first DevTools answer   ${ms(median(alone))}  (${ms(Math.min(...alone))}-${ms(Math.max(...alone))})`);
const row = (what, m) => console.log(`  ${what.padEnd(22)} RSS ${mib(m.rss)}  PSS ${mib(m.pss)}  (${m.processes} processes)`);
console.log(`memory of vokra and its browser at idle, ${IDLE_MS} ms after each change:`);
row('main window shown', figures.shown);
row('main window hidden', figures.hidden);
row('shown again', figures.again);
