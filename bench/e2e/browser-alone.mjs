// The browser by itself, started with the switches the program gave its own
// on a fresh profile: how soon it answers over DevTools, and how soon it has
// drawn a page in a window. The program cannot start its main page sooner
// than this, so its own figures are read against it.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { CHROMIUM } from '../../tests/e2e/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The switches of a running browser, without those naming its profile, page,
 * window class or pipe. The browser may rewrite its command line as one
 * string joined by spaces, so both blanks and NULs part them; none of the
 * program's switches holds a space.
 */
export function switchesOf(browserPid) {
  const line = readFileSync(`/proc/${browserPid}/cmdline`, 'utf8').replace(/\0+$/, '');
  const switches = line
    .split(/[\0 ]+/)
    .filter((a) => a.startsWith('--') && !/^--(user-data-dir|app|class|remote-debugging-pipe|headless)\b/.test(a));
  // The figures would be of another browser without them: as root, one that does not start at all.
  if (!switches.includes('--no-first-run')) throw new Error(`no switches of the program's in the browser's command line: ${line}`);
  return switches;
}

function start(switches, last, env, stdio) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'vokra-bench-alone-'));
  const child = spawn(CHROMIUM, [...switches, `--user-data-dir=${profile}`, ...last], { env: { ...process.env, ...env }, stdio, detached: true });
  return {
    child,
    async stop() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
      if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('exit', r));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Milliseconds from spawning the headless browser to its first DevTools answer. */
export async function answeredAfter(switches) {
  const t0 = performance.now();
  const browser = start(switches, ['--remote-debugging-pipe', '--headless=new', 'about:blank'], {}, ['ignore', 'ignore', 'pipe', 'pipe', 'pipe']);
  let said = '';
  browser.child.stdio[2].on('data', (chunk) => (said = (said + chunk).slice(-2000)));
  try {
    await new Promise((resolve, reject) => {
      // A browser that ends at once closes its pipe under our request.
      const ended = (why) => reject(new Error(`the browser ended before it answered (${why}): ${said.trim()}`));
      browser.child.stdio[3].on('error', (e) => ended(e.code ?? e.message));
      browser.child.stdio[4].on('error', (e) => ended(e.code ?? e.message));
      browser.child.stdio[4].once('data', resolve);
      browser.child.once('exit', (code, signal) => ended(signal ?? `status ${code}`));
      browser.child.stdio[3].write(`${JSON.stringify({ id: 1, method: 'Browser.getVersion' })}\0`);
    });
    return performance.now() - t0;
  } finally {
    await browser.stop();
  }
}

/**
 * Milliseconds from spawning the browser on `display` to a page of dark text
 * drawn in its window. `findWindow(pid)` names the browser's window once it
 * shows, `drawn(window)` says whether the page is painted in it.
 */
export async function drawnAfter(switches, display, findWindow, drawn) {
  // A file of its own: the browser draws nothing for a data: address given as an application window.
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vokra-bench-page-'));
  const page = path.join(folder, 'page.html');
  writeFileSync(page, '<!doctype html><body style="margin:0;background:#fff;font:48px sans-serif">Vokra</body>');
  const t0 = performance.now();
  const browser = start(switches, ['--class=VokraAlone', `--app=file://${page}`], { DISPLAY: display }, 'ignore');
  try {
    for (let window = ''; ; await sleep(20)) {
      window ||= findWindow(browser.child.pid);
      if (window && drawn(window)) return performance.now() - t0;
      if (browser.child.exitCode !== null || browser.child.signalCode !== null) throw new Error('the browser alone ended before it drew its page');
      if (performance.now() - t0 > 60_000) throw new Error('the browser alone never drew its page');
    }
  } finally {
    await browser.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}
