// The program on a real X11 desktop (Xvfb with openbox): push-to-talk comes
// from XTest presses of the real keyboard, and the bound key is kept from
// the focused application while other keys reach it.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, heard, launchBrowser, logText, openPage, recordEvents, startVokra, until, waitHeard } from './harness.mjs';
import { startXDesktop } from './xdesktop.mjs';

/**
 * A desktop (with the keyboard `layout`, when given) whose focused window is
 * a terminal in raw mode writing every byte its keys produce to `typed`,
 * and the program on it with its main page hearing `events`.
 */
async function startWithTerminal({ layout, events }) {
  const desktop = await startXDesktop();
  if (layout) await desktop.x('setxkbmap', [layout]);
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'vokra-x11-'));
  const typed = path.join(scratch, 'typed');
  desktop.launch('xterm', ['-class', 'VokraTerm', '-e', 'sh', '-c', `stty raw -echo; exec cat > '${typed}'`]);
  const term = await until(async () => (await desktop.x('xdotool', ['search', '--class', 'VokraTerm']).catch(() => '')).split('\n')[0],
    'the terminal window', 10_000);
  // No --platform: a DISPLAY chooses the X11 desktop.
  const app = await startVokra([], { DISPLAY: desktop.display });
  const browser = await launchBrowser();
  const main = await openPage(browser, app.windows.get('main'));
  await recordEvents(main, events);
  await until(async () => /bound keys kept from applications/.test(await logText(app)), 'the key grabs', 10_000);
  await desktop.x('xdotool', ['windowactivate', '--sync', term]);
  return {
    desktop, app, main, typed,
    async stop() {
      await browser.close();
      await app.stop();
      await desktop.stop();
      await rm(scratch, { recursive: true, force: true });
    },
  };
}

describe('push-to-talk on an X11 desktop', () => {
  let running;
  let desktop;
  let app;
  let main;
  let typed;

  before(async () => {
    running = await startWithTerminal({ events: ['ptt-down', 'ptt-up'] });
    ({ desktop, app, main, typed } = running);
  });
  after(() => running?.stop());

  it('a physical press of Right Ctrl gives ptt-down and its release ptt-up, with the key code', async () => {
    await desktop.x('xdotool', ['keydown', 'Control_R']);
    await waitHeard(main, 'ptt-down', 1);
    await desktop.x('xdotool', ['keyup', 'Control_R']);
    await waitHeard(main, 'ptt-up', 1);
    const [pressed] = await heard(main, 'ptt-down');
    const [released] = await heard(main, 'ptt-up');
    assert.equal(pressed.source, 'native_hook');
    assert.equal(pressed.keycode, 163);
    assert.equal(pressed.pttSetting, 'ControlRight');
    assert.equal(released.reason, 'member_keyup');
    assert.equal(released.keycode, 163);
    assert.match(await logText(app), /\[x11\] desktop on X display :\d+/);
  });

  it('keeps the bound key from the focused terminal; an unbound key reaches it', async () => {
    await callOk(main, 'store_set', { key: 'shortcutPTT', value: 'F8' });
    const grabsBefore = (await logText(app)).match(/bound keys kept from applications/g).length;
    await callOk(main, 'shortcuts_changed', {});
    await until(async () => (await logText(app)).match(/bound keys kept from applications/g).length >= grabsBefore + 2,
      'the new key grabs', 10_000);
    const term = await desktop.x('xdotool', ['search', '--class', 'VokraTerm']);
    await desktop.x('xdotool', ['windowactivate', '--sync', term.split('\n')[0]]);

    const downs = (await heard(main, 'ptt-down')).length;
    await desktop.x('xdotool', ['key', 'F8']);
    await waitHeard(main, 'ptt-down', downs + 1);
    await desktop.x('xdotool', ['key', 'F7', 'x']);
    const text = await until(async () => {
      const bytes = await readFile(typed, 'latin1').catch(() => '');
      return bytes.endsWith('x') && bytes;
    }, 'the terminal to receive the unbound keys');
    // xterm sends ESC [18~ for F7 and ESC [19~ for F8.
    assert.ok(text.includes('\x1b[18~'), JSON.stringify(text));
    assert.ok(!text.includes('\x1b[19~'), JSON.stringify(text));
    const [latest] = (await heard(main, 'ptt-down')).slice(-1);
    assert.equal(latest.keycode, 119);
  });
});

describe('the clipboard and pasting on an X11 desktop', () => {
  let desktop;
  let app;
  let browser;
  let main;

  before(async () => {
    desktop = await startXDesktop();
    app = await startVokra([], { DISPLAY: desktop.display });
    browser = await launchBrowser();
    main = await openPage(browser, app.windows.get('main'));
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await desktop?.stop();
  });

  const xclip = (args) => desktop.x('xclip', ['-selection', 'clipboard', ...args]);

  it('a copy is served to other programs as UTF-8 text', async () => {
    await callOk(main, 'copy_text', { text: 'copié par Vokra' });
    assert.equal(await xclip(['-o']), 'copié par Vokra');
    assert.match(await xclip(['-o', '-t', 'TARGETS']), /UTF8_STRING/);
  });

  it('pastes into the focused textarea and gives the clipboard back', async () => {
    // A real application window to paste into.
    const { page, window } = await desktop.openTextarea();
    // xclip stays behind to serve the selection: its output must not hold the call.
    await desktop.x('sh', ['-c', 'printf "the user\'s clipboard" | xclip -selection clipboard -i >/dev/null 2>&1']);
    // xclip takes the selection from the background, after sh has exited.
    await until(async () => (await xclip(['-o']).catch(() => '')) === "the user's clipboard", 'the user\'s clipboard served');

    const result = await callOk(main, 'paste_text', { text: 'hello from vokra', hwnd: window, restoreClipboard: true });
    assert.equal(result.ok, true, JSON.stringify(result));
    await until(async () => (await page.inputValue('#t')) === 'hello from vokra', 'the pasted text in the textarea').catch(async (error) => {
      const native = (await logText(app)).split('\n').filter((line) => /\[x11\]|\[inject\]|\[clipboard\]/.test(line));
      throw new Error(`${error.message}; the textarea holds ${JSON.stringify(await page.inputValue('#t'))}, the paste answered ${JSON.stringify(result)}; program log:\n${native.slice(-20).join('\n')}`);
    });
    await until(async () => (await xclip(['-o'])) === "the user's clipboard", 'the clipboard given back');
  });

  it('a paste just after the layout changed is typed with the new layout', async () => {
    const { page, window } = await desktop.openTextarea();
    try {
      // Dvorak moves V: Ctrl+V sent by the key codes of the layout before is another key.
      for (const [round, layout] of ['dvorak', 'us', 'dvorak', 'us'].entries()) {
        await page.fill('#t', '');
        await desktop.x('setxkbmap', [layout]);
        const text = `pasted after ${layout} ${round}`;
        const result = await callOk(main, 'paste_text', { text, hwnd: window, restoreClipboard: false });
        assert.equal(result.ok, true, JSON.stringify(result));
        await until(async () => (await page.inputValue('#t')) === text, `the paste after ${layout}`).catch(async (error) => {
          throw new Error(`${error.message}; the textarea holds ${JSON.stringify(await page.inputValue('#t'))}, the paste answered ${JSON.stringify(result)}`);
        });
      }
    } finally {
      await desktop.x('setxkbmap', ['us']);
    }
  });
});

describe('AltGr on a layout where Right Alt is AltGr', () => {
  let running;
  let desktop;
  let main;
  let typed;

  before(async () => {
    running = await startWithTerminal({ layout: 'de', events: ['toggle-hands-free', 'ptt-down'] });
    ({ desktop, main, typed } = running);
  });
  after(() => running?.stop());

  it('AltGr+Q types "@" into the terminal and starts no recording', async () => {
    assert.equal((await callOk(main, 'store_get', { key: 'shortcutHandsFree' })) ?? 'AltRight', 'AltRight');
    await desktop.x('xdotool', ['keydown', 'ISO_Level3_Shift', 'key', 'q', 'keyup', 'ISO_Level3_Shift', 'key', 'x']);
    const text = await until(async () => {
      const bytes = await readFile(typed, 'utf8').catch(() => '');
      return bytes.endsWith('x') && bytes;
    }, 'the terminal to receive the keys');
    assert.equal(text, '@x');
    // The hands-free key went by as a modifier of the chord: nothing was
    // toggled. Events reach the page in order, so once a later press of
    // Right Ctrl is heard, a toggle would have been heard before it.
    await desktop.x('xdotool', ['key', 'Control_R']);
    await waitHeard(main, 'ptt-down', 1);
    assert.deepEqual(await heard(main, 'toggle-hands-free'), []);
  });
});
