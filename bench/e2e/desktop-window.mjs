// The main window in the program's own Chromium on a real X desktop (Xvfb
// with openbox, started here): from starting `vokra` to the page drawn in the
// application window (read from the window's pixels), beside the same
// browser alone drawing a page of its own, and
// the memory (PSS, and the private pages) of `vokra` plus every browser
// process with the window shown and closed by the user (hidden, memory
// target low), beside an empty headless Chromium with the same switches.
// Figures only; nothing passes or fails here.

import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { drawnAfter, switchesOf } from './browser-alone.mjs';
import { CHROMIUM, credentialsOf, logText, nextMessage, processGroup, startVokra, tryUpgrade } from '../../tests/e2e/harness.mjs';
import { startXDesktop } from '../../tests/e2e/xdesktop.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_DESKTOP_STARTS', 10, 1);
const IDLE_MS = sized('VOKRA_BENCH_IDLE_MS', 8000, 200);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An X server that stops answering fails the run instead of holding it.
const x = (display, command, args) =>
  spawnSync(command, args, { env: { ...process.env, DISPLAY: display }, encoding: 'latin1', maxBuffer: 64 << 20, timeout: 10_000 }).stdout ?? '';

// Near-black pixels in the window: the page's text and icons once it has
// painted (a fresh home shows the onboarding, a known user the title bar).
function pageDrawn(display, window) {
  const dump = x(display, 'xwd', ['-silent', '-id', window]);
  if (dump.length < 100) return false;
  const bytes = Buffer.from(dump, 'latin1');
  const header = bytes.readUInt32BE(0);
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  const bytesPerLine = bytes.readUInt32BE(48);
  const colours = bytes.readUInt32BE(76);
  const start = header + colours * 12;
  let dark = 0;
  for (let y = 0; y < height; y += 4) {
    for (let i = 0; i < width; i++) {
      const p = start + y * bytesPerLine + i * 4;
      if (p + 3 > bytes.length) return false;
      if (bytes[p] < 80 && bytes[p + 1] < 80 && bytes[p + 2] < 80) dark++;
    }
  }
  return dark > 100;
}

// PSS, and the pages no other process shares (which other browsers on the
// machine cannot move, so a change of the program's own use shows there).
function pssOf(pids) {
  let pss = 0;
  let own = 0;
  let processes = 0;
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      pss += field(rollup, 'Pss');
      own += field(rollup, 'Private_Clean') + field(rollup, 'Private_Dirty');
      processes += 1;
    } catch {
      // Gone while we looked.
    }
  }
  return { pss, own, processes };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

// The tests' desktop, which replaces an openbox that stops in its start.
const desktop = await startXDesktop();
const env = { VOKRA_WEBVIEW: 'chromium', DISPLAY: desktop.display };
const drawn = [];
const alone = [];
let figures = null;
let browserArgs = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    const app = await startVokra([], env);
    try {
      // The main window is the browser's; the overlay's window has the same class.
      let browser = 0;
      let window = '';
      for (;;) {
        browser ||= Number(/\[chromium\] started \S+ \(pid (\d+)\)/.exec(await logText(app))?.[1] ?? 0);
        if (browser && !window) window = x(desktop.display, 'xdotool', ['search', '--all', '--onlyvisible', '--pid', String(browser), '--class', '^Vokra$']).trim().split('\n')[0];
        if (window && pageDrawn(desktop.display, window)) break;
        if (performance.now() - start > 60_000) throw new Error('the main window never showed its page');
        await sleep(20);
      }
      drawn.push(performance.now() - start);
      if (i < RUNS - 1) continue;

      browserArgs = switchesOf(browser);
      const { token } = credentialsOf(app.windows.get('overlay') ?? (await app.waitForWindow('overlay')));
      const { socket } = await tryUpgrade(app.port, { label: 'overlay', token, origin: app.origin });
      let id = 0;
      const shell = async (op, label) => {
        socket.send(JSON.stringify({ t: 'invoke', id: ++id, cmd: `shell:${op}`, args: { label } }));
        const answer = await nextMessage(socket);
        if (!answer.ok) throw new Error(`${op}: ${answer.error}`);
      };
      const ours = () => [app.child.pid, ...processGroup(browser).map((p) => p.pid)];
      await sleep(IDLE_MS);
      const shownMemory = pssOf(ours());
      // Closed as a user closes it (the window manager's Alt+F4): the
      // program hides the window (minimises it, with no tray to bring it
      // back) and asks for low memory. On a busy machine the key can reach
      // openbox before the window has the focus and do nothing, so it is
      // pressed again while the window still shows.
      const shown = () => x(desktop.display, 'xdotool', ['search', '--all', '--onlyvisible', '--pid', String(browser), '--class', '^Vokra$']).trim() !== '';
      const giveUp = performance.now() + 180_000;
      while (shown()) {
        if (performance.now() > giveUp) throw new Error('the window was still shown three minutes after the first Alt+F4');
        x(desktop.display, 'xdotool', ['windowactivate', '--sync', window, 'key', '--clearmodifiers', 'alt+F4']);
        for (const until = performance.now() + 5000; shown() && performance.now() < until; ) await sleep(100);
      }
      await sleep(IDLE_MS);
      const hidden = pssOf(ours());
      socket.close();
      figures = { shown: shownMemory, hidden };
    } finally {
      await app.stop();
    }
  }
  // The same browser alone, drawing a page of its own, on the same desktop.
  const findWindow = (pid) => x(desktop.display, 'xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--class', '^VokraAlone$']).trim().split('\n')[0];
  for (let i = 0; i < RUNS; i++) alone.push(await drawnAfter(browserArgs, desktop.display, findWindow, (window) => pageDrawn(desktop.display, window)));
} finally {
  await desktop.stop();
}

// An empty headless Chromium with the switches the program gave its own.
const profile = mkdtempSync(path.join(os.tmpdir(), 'vokra-bench-empty-'));
const empty = spawn(CHROMIUM, [...browserArgs, `--user-data-dir=${profile}`, '--headless=new', 'about:blank'], { stdio: 'ignore', detached: true });
await sleep(IDLE_MS);
const baseline = pssOf([empty.pid, ...processGroup(empty.pid).map((p) => p.pid)]);
process.kill(-empty.pid, 'SIGKILL');
await sleep(200);
rmSync(profile, { recursive: true, force: true });

const ms = (v) => `${v.toFixed(0)} ms`;
console.log(`Main window on Xvfb + openbox, ${RUNS} starts of vokra (median, min-max):`);
console.log(`  start to the page drawn in its window  ${ms(median(drawn))}  (${ms(Math.min(...drawn))}-${ms(Math.max(...drawn))})`);
console.log(`  the browser alone, same switches, to a page drawn in its window  ${ms(median(alone))}  (${ms(Math.min(...alone))}-${ms(Math.max(...alone))})`);
console.log(`idle PSS, ${IDLE_MS} ms after each change:`);
const row = (what, m) => console.log(`  ${what.padEnd(34)} ${mib(m.pss)}  private ${mib(m.own)}  (${m.processes} processes)`);
row('vokra + Chromium, window shown', figures.shown);
row('vokra + Chromium, window hidden', figures.hidden);
row('empty headless Chromium, same switches', baseline);
console.log(`  shown / empty: ${(figures.shown.pss / baseline.pss).toFixed(2)}`);
