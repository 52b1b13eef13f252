// On a real X desktop (Xvfb with openbox) with an accessibility bus: a paste
// into a GTK entry until its text, read back through AT-SPI, is the pasted
// text, against `xdotool type` of the same text. Times run from just before
// the call (or the xdotool start) to the text first seen. Also the whole
// recording-context call with the entry's text read through AT-SPI. Figures
// only.

import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { callOk, launchBrowser, logText, openPage, startVokra, until } from '../../tests/e2e/harness.mjs';
import { startXDesktop } from '../../tests/e2e/xdesktop.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_X11_RUNS', 20, 2);
const TEXT = 'The quick brown fox jumps over the lazy dog.';
const GTK_FIELDS = fileURLToPath(new URL('../../tests/platform/fixtures/gtk_fields.py', import.meta.url));
const WATCH = fileURLToPath(new URL('./atspi-watch.py', import.meta.url));
const run = promisify(execFile);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} runs)`;

const desktop = await startXDesktop();
const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
const scratch = await mkdtemp(path.join(os.tmpdir(), 'vokra-bench-atspi-'));
let app;
let browser;
let watch;
try {
  desktop.env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve) => {
    let text = '';
    bus.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
  });
  desktop.launch('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately']);
  await until(async () => (await desktop.x('xprop', ['-root', 'AT_SPI_BUS']).catch(() => '')).includes('unix:'), 'the accessibility bus', 10_000);
  desktop.launch('/usr/bin/python3', [GTK_FIELDS, path.join(scratch, 'commands')]);
  const window = await until(async () => {
    const id = await desktop.activeWindow();
    return id && (await desktop.x('xdotool', ['getwindowname', id]).catch(() => '')) === 'vokra-fields' && id;
  }, 'the GTK window in front', 15_000);
  app = await startVokra([], { DISPLAY: desktop.display, DBUS_SESSION_BUS_ADDRESS: desktop.env.DBUS_SESSION_BUS_ADDRESS });
  browser = await launchBrowser();
  const main = await openPage(browser, app.windows.get('main'));

  watch = spawn('/usr/bin/python3', [WATCH, 'gtk_fields.py'], { env: desktop.env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: watch.stdout });
  // A watcher that ends fails the run rather than leaving it waiting.
  const ended = new Promise((_, reject) => lines.once('close', () => reject(new Error('the AT-SPI watcher ended'))));
  ended.catch(() => undefined);
  const next = () => Promise.race([new Promise((resolve) => lines.once('line', resolve)), ended]);
  await next();  // ready
  const seen = async (text) => {
    watch.stdin.write(`${text}\n`);
    return Number((await next()).split(' ')[1]);
  };
  const clear = async () => {
    await run('xdotool', ['key', 'ctrl+a', 'BackSpace'], { env: desktop.env });
    await seen('');
  };

  const paste = [];
  const typed = [];
  for (let i = 0; i < RUNS; i++) {
    await clear();
    let t0 = Date.now();
    await callOk(main, 'paste_text', { text: TEXT, hwnd: window, restoreClipboard: false });
    paste.push((await seen(TEXT)) - t0);
    await clear();
    t0 = Date.now();
    const typing = run('xdotool', ['type', '--delay', '0', TEXT], { env: desktop.env });
    typed.push((await seen(TEXT)) - t0);
    await typing;
  }
  const capture = [];
  let starved = 0;
  for (let i = 0; i < RUNS; i++) {
    for (let attempt = 1; ; attempt += 1) {
      const mark = (await logText(app)).length;
      const t0 = Date.now();
      const { appContext } = await callOk(main, 'get_recording_context', { includeTextContext: true });
      if (appContext.textContext?.textBefore === TEXT) {
        capture.push(Date.now() - t0);
        break;
      }
      // A starved application misses a read's time-out and the program says
      // so; that read measures the machine, not the program, and is made again.
      const since = (await logText(app)).slice(mark);
      if (attempt >= 3 || !/\[x11\] an application did not answer/.test(since)) {
        throw new Error(`unexpected context ${JSON.stringify(appContext)}; program log:\n${since.split('\n').filter((l) => l.includes('[x11]')).join('\n')}`);
      }
      starved += 1;
    }
  }

  console.log(`get_recording_context with the text around the caret of the GTK entry: ${fmt(capture)}${starved ? ` (${starved} reads the starved application did not answer in time, made again)` : ''}`);
  console.log(`paste_text of ${TEXT.length} characters -> text in the GTK entry, read through AT-SPI: ${fmt(paste)}`);
  console.log(`xdotool type of the same text -> text in the GTK entry, read through AT-SPI: ${fmt(typed)}`);
} finally {
  watch?.kill('SIGTERM');
  await browser?.close();
  await app?.stop();
  await desktop.stop();
  bus.kill('SIGTERM');
  await rm(scratch, { recursive: true, force: true });
}
