// The whole dictation on a real X11 desktop (Xvfb with openbox): a windowed
// Chromium showing a textarea is the focused application, push-to-talk is
// pressed through XTest, the main page records the fake microphone and the
// companion server recognises it; the text lands in the textarea and the
// clipboard set beforehand with xclip comes back.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { startDictationSession } from './companion.mjs';
import { checkServerPaste } from './heard.mjs';
import { ROOT, until } from './harness.mjs';
import { startXDesktop } from './xdesktop.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const run = promisify(execFile);
const OUTPUT = path.join(ROOT, 'build', 'test-output', 'x11-dictation');

describe('dictation on an X11 desktop', () => {
  let desktop;
  let session;

  before(async () => {
    desktop = await startXDesktop();
    session = await startDictationSession({}, { vokraArgs: [], vokraEnv: { DISPLAY: desktop.display } });
  });
  after(async () => {
    await session?.stop();
    await desktop?.stop();
  });

  it('pastes what was said into the focused textarea and gives the clipboard back', async () => {
    const { page } = await desktop.openTextarea();
    // xclip stays behind to serve the selection: its output must not hold the call.
    await desktop.x('sh', ['-c', 'printf "the user\'s own" | xclip -selection clipboard -i >/dev/null 2>&1']);

    const { log, wav } = session;
    await mkdir(OUTPUT, { recursive: true });
    const before = path.join(OUTPUT, 'before.png');
    await desktop.x('import', ['-window', 'root', before]);
    const starts = log.filter((line) => line.includes('[recorder] Start sent')).length;
    await desktop.x('xdotool', ['keydown', 'Control_R']);
    await until(() => log.filter((line) => line.includes('[recorder] Start sent')).length > starts, 'the start', 15_000);
    const started = Date.now();
    // The overlay, a real window, is drawn above the textarea's window while recording.
    const overlay = (await desktop.x('xdotool', ['search', '--name', '^Vokra Overlay$'])).split('\n')[0];
    const during = path.join(OUTPUT, 'recording.png');
    await until(async () => {
      const info = await desktop.x('xwininfo', ['-id', overlay]);
      const num = (key) => Number(new RegExp(`${key}:\\s+(-?\\d+)`).exec(info)[1]);
      const crop = `${num('Width')}x${num('Height')}+${num('Absolute upper-left X')}+${num('Absolute upper-left Y')}`;
      await desktop.x('import', ['-window', 'root', during]);
      const diff = await run('compare', ['-metric', 'AE', `${before}[${crop}]`, `${during}[${crop}]`, 'null:']).catch((e) => e);
      return Number(String(diff.stderr).trim().split(/\s/)[0]) > 500;
    }, 'the overlay on the screen', 5_000);
    await sleep(Math.max(0, wav.seconds * 1000 + 300 - (Date.now() - started)));
    await desktop.x('xdotool', ['keyup', 'Control_R']);

    const text = await until(async () => (await page.inputValue('#t')) || false, 'text in the textarea', 30_000).catch(
      (error) => {
        throw new Error(`${error.message}; page log:\n${log.slice(-40).join('\n')}`);
      });
    await checkServerPaste(session, text);
    await until(async () => (await desktop.x('xclip', ['-selection', 'clipboard', '-o'])) === "the user's own",
      'the clipboard to come back');
  });
});
