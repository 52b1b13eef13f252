// The whole dictation on a real X11 desktop (Xvfb with openbox): push-to-talk
// is pressed through XTest, the main page records the fake microphone and
// the companion server recognises it. The text lands in a windowed
// Chromium's textarea, or in an xterm through the paste key a terminal
// takes, and the clipboard set beforehand with xclip comes back. A window
// the program cannot type into gets the result card, whose keys are kept
// from that window while the card is up.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { holdUntilRecording, startDictationSession } from './companion.mjs';
import { checkServerPaste, recordOf } from './heard.mjs';
import { logText, outputDir, until } from './harness.mjs';
import { startXDesktop } from './xdesktop.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const run = promisify(execFile);
const OUTPUT = await outputDir('test-output', 'x11-dictation');
// The companion recognises a dictation in about real time; on a machine busy
// with twice its cores of other work that can take several times as long.
const RECOGNISED_MS = 120_000;

describe('dictation on an X11 desktop', () => {
  let desktop;
  let session;
  let scratch;

  before(async () => {
    desktop = await startXDesktop();
    session = await startDictationSession({}, { vokraArgs: [], vokraEnv: { DISPLAY: desktop.display } });
    scratch = await mkdtemp(path.join(os.tmpdir(), 'vokra-x11-dictation-'));
  });
  after(async () => {
    await session?.stop();
    await desktop?.stop();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  /**
   * Holds push-to-talk from the run's start for as long as the speech plays; `during` runs while it is held.
   * Answers the time of the press (see dictationRecord).
   */
  async function say(during = async () => {}) {
    const press = (down) => desktop.x('xdotool', [down ? 'keydown' : 'keyup', 'Control_R']);
    try {
      const since = await holdUntilRecording(session, press);
      const started = Date.now();
      await during();
      await sleep(Math.max(0, session.wav.seconds * 1000 + 300 - (Date.now() - started)));
      return since;
    } finally {
      // A key left down would hold every later test's press.
      await press(false);
    }
  }

  const xclip = (args) => desktop.x('xclip', ['-selection', 'clipboard', ...args]);
  // xclip stays behind to serve the selection: its output must not hold the call.
  const setClipboard = (text) => desktop.x('sh', ['-c', `printf '%s' "${text}" | xclip -selection clipboard -i >/dev/null 2>&1`]);

  /** An xterm whose keys and pastes go, byte for byte, to a file; `xtermArgs` name its class. */
  async function terminal(name, xtermArgs) {
    const typed = path.join(scratch, name);
    desktop.launch('xterm', [...xtermArgs, '-e', 'sh', '-c', `stty raw -echo; exec cat > '${typed}'`]);
    const [flag, value] = xtermArgs;
    const window = await until(async () => {
      const found = await desktop.x('xdotool', ['search', flag === '-class' ? '--class' : '--classname', value]).catch(() => '');
      // The shell has set the terminal raw once the file is there.
      return found && (await readFile(typed).then(() => true, () => false)) && found.split('\n')[0];
    }, `the terminal ${name}`, 15_000);
    await desktop.x('xdotool', ['windowactivate', '--sync', window]);
    await until(async () => (await desktop.activeWindow()) === window, `the terminal ${name} in front`);
    return { window, typed, read: () => readFile(typed, 'latin1').catch(() => '') };
  }

  /** Types `keys` (xdotool names) and then a marker key, and answers what the window got once the marker is in. */
  async function typeThenMark(term, keys, marker) {
    const before = (await term.read()).length;
    await desktop.x('xdotool', ['key', ...keys, marker]);
    const got = await until(async () => {
      const text = (await term.read()).slice(before);
      return text.endsWith(marker) && text;
    }, `the marker ${marker} in the terminal`);
    return got.slice(0, -1);
  }

  const count = async (pattern) => ((await logText(session.app)).match(pattern) ?? []).length;

  it('pastes what was said into the focused textarea and gives the clipboard back', async () => {
    const { page } = await desktop.openTextarea();
    await setClipboard("the user's own");

    await mkdir(OUTPUT, { recursive: true });
    const before = path.join(OUTPUT, 'before.png');
    await desktop.x('import', ['-window', 'root', before]);
    const since = await say(async () => {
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
      }, 'the overlay on the screen');
    });

    const text = await until(async () => (await page.inputValue('#t')) || false, 'text in the textarea', RECOGNISED_MS).catch(
      (error) => {
        throw new Error(`${error.message}; page log:\n${session.log.slice(-40).join('\n')}`);
      });
    await checkServerPaste(session, text, since);
    await until(async () => (await xclip(['-o'])) === "the user's own", 'the clipboard to come back');
  });

  it('pastes what was said into an xterm with the paste key it takes, and gives the clipboard and PRIMARY back', async () => {
    // -name leaves the class XTerm, by which the program knows a terminal.
    const term = await terminal('xterm', ['-name', 'vokraterm']);
    await setClipboard("the user's own");
    // What the user last selected: Shift+Insert pastes from it, so the paste borrows it.
    await desktop.x('sh', ['-c', `printf '%s' "the user's selection" | xclip -selection primary -i >/dev/null 2>&1`]);
    const primary = () => desktop.x('xclip', ['-selection', 'primary', '-o']).catch(() => '');
    await until(async () => (await primary()) === "the user's selection", 'the selection set');
    const since = await say();
    const text = await until(async () => (await term.read()) || false, 'text in the terminal', RECOGNISED_MS).catch((error) => {
      throw new Error(`${error.message}; page log:\n${session.log.slice(-40).join('\n')}`);
    });
    assert.doesNotMatch(text, /[\x00-\x1f]/, 'the terminal got control characters, not the text');
    await checkServerPaste(session, text, since);
    assert.match(await logText(session.app), /\[inject\] console paste ok hwnd=\d+/);
    await until(async () => (await xclip(['-o'])) === "the user's own", 'the clipboard to come back');
    await until(async () => (await primary()) === "the user's selection", 'PRIMARY to come back');
  });

  it("keeps the result card's keys from the window it is shown for, and gives them back when it goes", async () => {
    // A window the program does not know: an xterm under a class of its own.
    const term = await terminal('unknown', ['-class', 'VokraUnknown']);
    const armedHere = new RegExp(`\\[x11\\] card keys kept from applications: \\d+ key grabs window=${term.window}\\b`, 'g');
    const released = /\[x11\] card keys released/g;

    // Escape dismisses the card; the window never sees it while the card is up.
    let cards = await count(armedHere);
    let gone = await count(released);
    await say();
    await until(async () => (await count(armedHere)) > cards, 'the card armed for the window', 30_000);
    assert.equal(await typeThenMark(term, ['Escape'], 'y'), '');
    await until(async () => (await count(released)) > gone, 'the card gone');
    assert.equal(await typeThenMark(term, ['Escape'], 'z'), '\x1b');

    // Ctrl+C copies the card's text; the window never sees it while the card is up.
    cards = await count(armedHere);
    gone = await count(released);
    await setClipboard("the user's own");
    const since = await say();
    await until(async () => (await count(armedHere)) > cards, 'the second card armed for the window', 30_000);
    assert.equal(await typeThenMark(term, ['ctrl+c'], 'y'), '');
    const copied = await until(async () => {
      const now = await xclip(['-o']).catch(() => '');
      return now !== "the user's own" && now;
    }, 'the card text on the clipboard');
    // What the card held: the run's text.
    await recordOf(session.main, copied, since);
    await until(async () => (await count(released)) > gone, 'the card gone after its copy');
    assert.equal(await typeThenMark(term, ['ctrl+c'], 'z'), '\x03');
  });
});
