// On a real X desktop (Xvfb with openbox): a push-to-talk key pressed through
// XTest to `ptt-down` in the main page, and a paste into a windowed Chromium
// textarea to the text being there, against `xdotool type` of the same text.
// Times are from just before the xdotool process starts, so they include
// starting it; its bare start-up is given alongside. Figures only.

import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { callOk, launchBrowser, logText, openPage, recordEvents, startVokra, until } from '../../tests/e2e/harness.mjs';
import { startXDesktop } from '../../tests/e2e/xdesktop.mjs';
import { sized } from '../common/small.mjs';

const RUNS = sized('VOKRA_BENCH_X11_RUNS', 20, 2);
const TEXT = 'The quick brown fox jumps over the lazy dog.';
const run = promisify(execFile);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} runs)`;

const desktop = await startXDesktop();
let app;
let browser;
try {
  app = await startVokra([], { DISPLAY: desktop.display });
  browser = await launchBrowser();
  const main = await openPage(browser, app.windows.get('main'));
  await recordEvents(main, ['ptt-down', 'ptt-up']);
  await main.evaluate(() => window.__VOKRA__.listen('ptt-down', () => { window.__downAt = Date.now(); }));
  await until(async () => /bound keys kept from applications/.test(await logText(app)), 'the key grabs', 10_000);
  const xdotool = (args) => run('xdotool', args, { env: desktop.env });

  const spawnOnly = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = Date.now();
    await xdotool(['version']);
    spawnOnly.push(Date.now() - t0);
  }

  const keyToEvent = [];
  const hookToPage = [];
  for (let i = 0; i < RUNS; i++) {
    await main.evaluate(() => { window.__heard['ptt-down'] = []; window.__heard['ptt-up'] = []; });
    const t0 = Date.now();
    await xdotool(['keydown', 'Control_R']);
    await main.waitForFunction(() => window.__heard['ptt-down'].length === 1, null, { polling: 1 });
    const [{ timestamp }, at] = await main.evaluate(() => [window.__heard['ptt-down'][0], window.__downAt]);
    keyToEvent.push(at - t0);
    hookToPage.push(at - timestamp);
    await xdotool(['keyup', 'Control_R']);
    await main.waitForFunction(() => window.__heard['ptt-up'].length === 1, null, { polling: 1 });
  }

  const { page, window } = await desktop.openTextarea();
  const clear = () => page.fill('#t', '');
  const landed = () => page.waitForFunction((text) => document.querySelector('#t').value === text, TEXT, { polling: 1 });

  const paste = [];
  const typed = [];
  for (let i = 0; i < RUNS; i++) {
    await clear();
    let t0 = Date.now();
    await callOk(main, 'paste_text', { text: TEXT, hwnd: window, restoreClipboard: false });
    await landed();
    paste.push(Date.now() - t0);
    await clear();
    t0 = Date.now();
    await xdotool(['type', '--delay', '0', TEXT]);
    await landed();
    typed.push(Date.now() - t0);
  }

  console.log(`xdotool start-up alone: ${fmt(spawnOnly)}`);
  console.log(`XTest Right Ctrl down (xdotool started) -> ptt-down in the page: ${fmt(keyToEvent)}`);
  console.log(`the hook's press time -> ptt-down in the page: ${fmt(hookToPage)}`);
  console.log(`paste_text of ${TEXT.length} characters -> text in the textarea: ${fmt(paste)}`);
  console.log(`xdotool type of the same text -> text in the textarea: ${fmt(typed)}`);
} finally {
  await browser?.close();
  await app?.stop();
  await desktop.stop();
}
