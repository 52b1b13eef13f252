// The main page's frame against the real program: start-up order read from
// the page's own bridge traffic, settings seeded without overwriting, the
// onboarding's key step with real key presses and a captured mouse button,
// the in-window push-to-talk fallback, and every route in every theme
// (screenshots go to build/e2e-output/shell, for eyes, not for asserting).

import assert from 'node:assert/strict';
import { mkdir, readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startCompanion } from './companion.mjs';
import { silentAddress } from './fakeAddress.mjs';
import { call, outputDir, pageErrors, recordEvents, startSimSession, until } from './harness.mjs';

const OUTPUT = await outputDir('e2e-output', 'shell');
const ROUTES = ['/', '/history', '/voice-engine', '/hotwords', '/ai-instructions', '/ai-service', '/settings', '/about', '/diagnostics'];

// Records every command the page sends over the bridge, before its scripts
// run, and marks it `answered` once the page has taken its answer in; calls
// of the command named in `window.__hold` wait until `__release()`.
function recordBridgeCalls() {
  window.__calls = [];
  window.__hold = null;
  const held = [];
  window.__release = () => {
    window.__hold = null;
    for (const send of held.splice(0)) send();
  };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string') {
      try {
        const frame = JSON.parse(data);
        if (frame.t === 'invoke') window.__calls.push({ id: frame.id, cmd: frame.cmd, key: frame.args?.key ?? null, answered: false });
        if (!this.__watched) {
          // After the page's own handler, whose promise reactions have run by then.
          this.__watched = true;
          this.addEventListener('message', (ev) => {
            if (typeof ev.data !== 'string') return;
            const answer = JSON.parse(ev.data);
            const call = answer.t === 'result' && window.__calls.find((c) => c.id === answer.id && !c.answered);
            if (call) call.answered = true;
          });
        }
        if (frame.t === 'invoke' && frame.cmd === window.__hold) {
          held.push(() => send.call(this, data));
          return undefined;
        }
      } catch {
        // Not ours to judge.
      }
    }
    return send.call(this, data);
  };
}

const calls = (page) => page.evaluate(() => window.__calls);
const answered = (page, cmd) =>
  page.waitForFunction((cmd) => window.__calls.some((c) => c.cmd === cmd && c.answered), cmd, { timeout: 20_000 });

// Emits an event of the test's own after whatever the page has sent so far
// and waits for it to come back: the page's earlier events, relayed in order,
// are in by then.
async function settled(page) {
  const before = await page.evaluate(async () => {
    if (!window.__marks) {
      window.__marks = { seen: 0 };
      await window.__VOKRA__.listen('e2e-settled', () => window.__marks.seen++);
    }
    const seen = window.__marks.seen;
    await window.__VOKRA__.emit('e2e-settled');
    return seen;
  });
  await page.waitForFunction((before) => window.__marks.seen > before, before, { timeout: 20_000 });
}
const set = (page, key, value) => call(page, 'store_set', { key, value });
const get = async (page, key) => (await call(page, 'store_get', { key })).value;

async function reloadAt(page, hash, ready) {
  await page.evaluate((hash) => {
    window.location.hash = hash;
  }, hash);
  await page.reload();
  await page.locator(ready).waitFor({ timeout: 10000 });
}


const fallbackEvents = (page, event) =>
  page.evaluate((event) => window.__heard[event].filter((p) => p.source === 'webview_fallback').map((p) => p.reason), event);

describe('the main page frame', () => {
  let session;
  let page;

  before(async () => {
    session = await startSimSession({ initScript: recordBridgeCalls });
    page = session.main;
  });
  after(() => session?.stop());

  it('starts up in order: address, language, seeds, provider, key fallback, then the shell reads theme, switch and onboarding', async () => {
    await page.locator('[data-testid=onboarding]').waitFor({ timeout: 10000 });
    // The shell's reads and the tray's sync run beside the onboarding's drawing.
    const last = ['store_get theme', 'store_get onboardingVersion', 'store_get aiEnabled', 'set_tray_ai_enabled'];
    await page.waitForFunction(
      (last) => last.every((entry) => window.__calls.some((c) => (c.key ? `${c.cmd} ${c.key}` : c.cmd) === entry)),
      last,
      { timeout: 20_000 },
    );
    const log = (await calls(page)).map((c) => (c.key ? `${c.cmd} ${c.key}` : c.cmd));
    const at = (entry) => {
      const i = log.indexOf(entry);
      assert.ok(i >= 0, `${entry} missing from ${log.join(', ')}`);
      return i;
    };
    const order = [
      'store_get backendBaseUrl',
      'store_get ui.language',
      'store_get localAsr.downloadSource',
      'store_get cloudAi.provider',
      'store_get ai.builtinPromptLanguage',
      'store_get workMode',
      'store_get shortcutPTT',
      'store_get shortcutHandsFree',
    ].map(at);
    assert.deepEqual(order, [...order].sort((a, b) => a - b), log.join(', '));
    assert.ok(at('store_get theme') > order.at(-1));
    assert.ok(at('store_get onboardingVersion') > order.at(-1));
    // The shell's own services start once it renders: the clean-up switch syncs the tray.
    assert.ok(at('store_get aiEnabled') > order.at(-1));
    assert.ok(at('set_tray_ai_enabled') > order.at(-1));
    assert.deepEqual(pageErrors(page), []);
  });

  it('seeds missing settings from the language and never overwrites a stored one', async () => {
    assert.equal(await get(page, 'cloudAi.provider'), 'openrouter');
    await set(page, 'ui.language', 'zh-CN');
    await call(page, 'store_delete', { key: 'localAsr.downloadSource' });
    await set(page, 'cloudAi.provider', 'my-own');
    await reloadAt(page, '#/', '[data-testid=onboarding]');
    assert.equal(await get(page, 'localAsr.downloadSource'), 'HuggingFace Mirror');
    assert.equal(await get(page, 'cloudAi.provider'), 'my-own');
    assert.equal(await get(page, 'ai.builtinPromptLanguage'), 'en');
    await set(page, 'ui.language', 'en');
  });

  it('records the hands-free key from real key presses and a captured mouse button, and finishing stores the version', async () => {
    // No companion at this address, whatever answers at the default one on this machine.
    await set(page, 'backendBaseUrl', await silentAddress());
    await reloadAt(page, '#/', '[data-testid=onboarding]');
    const next = page.locator('[data-testid=onboarding-next]');
    await next.click();
    await next.click();
    await page.locator('[data-step=hotkey]').waitFor();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'begin_shortcut_capture'));

    await page.keyboard.down('ControlLeft');
    await page.keyboard.down('KeyK');
    assert.match(await page.locator('[data-testid=big-key]').innerText(), /Ctrl.*K/);
    await page.keyboard.up('KeyK');
    await page.keyboard.up('ControlLeft');
    await page.getByText('Key set').waitFor({ timeout: 5000 });
    assert.match(await page.locator('[data-testid=big-key]').innerText(), /Ctrl \+ K/);

    // A key that clashes with push to talk is refused under the key.
    await page.keyboard.press('ControlRight');
    await page.locator('[data-testid=hotkey-error]').waitFor({ timeout: 5000 });
    assert.match(await page.locator('[data-testid=hotkey-error]').innerText(), /Push-to-talk/);

    // The native capture reports the middle button; it is taken 400 ms later.
    assert.equal((await call(page, 'sim:mouse', { button: 'middle', down: true })).ok, true);
    await call(page, 'sim:mouse', { button: 'middle', down: false });
    await page.locator('[data-testid=big-key]', { hasText: 'Middle mouse button' }).waitFor({ timeout: 5000 });

    await next.click();
    await page.locator('[data-step=try]').waitFor();
    // Stored, and the capture ended as the step was left, which can follow its drawing.
    await until(async () => (await get(page, 'shortcutHandsFree')) === 'MButton', 'the hands-free key stored');
    await until(async () => (await calls(page)).some((c) => c.cmd === 'end_shortcut_capture'), 'the capture ended');
    // No companion server: the try box says so and stays read-only, and the
    // recorder, listening again, turns a press away for want of a provider.
    await page.locator('[data-testid=health]', { hasText: "Can't reach the server" }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('.try-box').getAttribute('readonly'), '');
    const consoleLines = [];
    const onConsole = (message) => consoleLines.push(message.text());
    page.on('console', onConsole);
    await call(page, 'sim:key', { vk: 163, down: true });
    await call(page, 'sim:key', { vk: 163, down: false });
    await until(() => consoleLines.some((l) => l.includes('Provider not ready')), 'the recorder to hear the key');
    page.off('console', onConsole);
    await next.click();
    await next.click();
    await page.locator('[data-testid=onboarding]').waitFor({ state: 'detached' });
    assert.equal(await get(page, 'onboardingVersion'), '0.2.5');
    await page.locator('[data-testid=home-page]').waitFor();
    await call(page, 'store_delete', { key: 'backendBaseUrl' });
  });

  it('the try step opens its box for dictation once the companion server answers', async () => {
    const server = await startCompanion();
    try {
      await set(page, 'onboardingVersion', '');
      await set(page, 'shortcutHandsFree', 'F8');
      await set(page, 'backendBaseUrl', `http://127.0.0.1:${server.port}`);
      await reloadAt(page, '#/', '[data-testid=onboarding]');
      const next = page.locator('[data-testid=onboarding-next]');
      for (let i = 0; i < 3; i++) await next.click();
      await page.locator('[data-testid=health]', { hasText: 'Server connected' }).waitFor({ timeout: 10000 });
      const box = page.locator('.try-box');
      assert.equal(await box.getAttribute('readonly'), null);
      assert.equal(await box.getAttribute('placeholder'), 'Click here, press F8 and say something…');
      await box.fill('typed by hand');
      assert.equal(await box.inputValue(), 'typed by hand');
    } finally {
      await server.stop();
      await call(page, 'store_delete', { key: 'backendBaseUrl' });
    }
  });

  it('keeps the keyboard on the onboarding: nothing of the frame under it takes the focus', async () => {
    await set(page, 'onboardingVersion', '');
    await reloadAt(page, '#/', '[data-testid=onboarding]');
    // Once round everything that could take the focus, on the page or under it.
    const stops = await page.evaluate(() => document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]').length);
    const reached = [];
    for (let i = 0; i <= stops; i++) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => {
        const el = document.activeElement;
        return !el || el === document.body || el.closest('[data-testid=onboarding]') ? '' : el.outerHTML.slice(0, 120);
      }));
    }
    assert.deepEqual(reached.filter(Boolean), []);
  });

  it('skipping on the first step stores the version just like finishing', async () => {
    await set(page, 'onboardingVersion', '');
    await reloadAt(page, '#/', '[data-testid=onboarding]');
    await page.locator('[data-testid=onboarding-skip]').click();
    await page.locator('[data-testid=home-page]').waitFor();
    assert.equal(await get(page, 'onboardingVersion'), '0.2.5');
  });

  it('the in-window fallback: one ptt-down for a held key and its repeats, ptt-up on blur', async () => {
    await set(page, 'shortcutPTT', 'F9');
    await reloadAt(page, '#/', '[data-testid=home-page]');
    await recordEvents(page, ['ptt-down', 'ptt-up']);
    await page.keyboard.down('F9');
    await page.keyboard.down('F9');
    await page.keyboard.down('F9');
    await page.waitForFunction(() => window.__heard['ptt-down'].length >= 1, null, { timeout: 5000 });
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.waitForFunction(() => window.__heard['ptt-up'].length >= 1, null, { timeout: 5000 });
    await page.keyboard.up('F9');
    await settled(page);
    assert.deepEqual(await fallbackEvents(page, 'ptt-down'), ['all_members_down']);
    assert.deepEqual(await fallbackEvents(page, 'ptt-up'), ['window_blur']);
  });

  it('a combination completed by a modifier waits for the physical key state', async () => {
    await set(page, 'shortcutPTT', 'ControlLeft+KeyQ');
    await reloadAt(page, '#/', '[data-testid=home-page]');
    await recordEvents(page, ['ptt-down', 'ptt-up']);
    // The desktop says the keys are up: nothing starts.
    await page.keyboard.down('KeyQ');
    await page.keyboard.down('ControlLeft');
    await answered(page, 'get_ptt_physical_key_states');
    await settled(page);
    assert.deepEqual(await fallbackEvents(page, 'ptt-down'), []);
    await page.keyboard.up('ControlLeft');
    await page.keyboard.up('KeyQ');

    // Both held on the desktop too: the check confirms the press.
    await call(page, 'sim:key', { vk: 81, down: true });
    await call(page, 'sim:key', { vk: 162, down: true });
    await page.keyboard.down('KeyQ');
    await page.keyboard.down('ControlLeft');
    await page.waitForFunction(
      () => window.__heard['ptt-down'].some((p) => p.source === 'webview_fallback'),
      null,
      { timeout: 5000 },
    );
    assert.deepEqual(await fallbackEvents(page, 'ptt-down'), ['physical_members_confirmed']);
    await page.keyboard.up('ControlLeft');
    await page.waitForFunction(() => window.__heard['ptt-up'].some((p) => p.source === 'webview_fallback'), null, { timeout: 5000 });
    assert.deepEqual(await fallbackEvents(page, 'ptt-up'), ['member_up']);
    await page.keyboard.up('KeyQ');
    await call(page, 'sim:key', { vk: 162, down: false });
    await call(page, 'sim:key', { vk: 81, down: false });
    await set(page, 'shortcutPTT', 'ControlRight');
  });

  it('a physical check overtaken by a key event cannot drop a key that event saw held, so the press still ends', async () => {
    await set(page, 'shortcutPTT', 'ControlLeft+KeyQ');
    await reloadAt(page, '#/', '[data-testid=home-page]');
    await recordEvents(page, ['ptt-down', 'ptt-up']);
    await page.evaluate(() => {
      window.__hold = 'get_ptt_physical_key_states';
    });
    await page.keyboard.down('KeyQ');
    await page.keyboard.down('ControlLeft');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'get_ptt_physical_key_states'), null, { timeout: 5000 });
    // Q's auto-repeat arrives while the check is on its way: the press starts
    // from the window's own events, and the desktop's "not held" is stale.
    await page.keyboard.down('KeyQ');
    await page.waitForFunction(() => window.__heard['ptt-down'].some((p) => p.source === 'webview_fallback'), null, { timeout: 5000 });
    await page.evaluate(() => window.__release());
    await answered(page, 'get_ptt_physical_key_states');
    await page.keyboard.up('KeyQ');
    await page.waitForFunction(() => window.__heard['ptt-up'].some((p) => p.source === 'webview_fallback'), null, { timeout: 5000 });
    assert.deepEqual(await fallbackEvents(page, 'ptt-down'), ['all_members_down']);
    assert.deepEqual(await fallbackEvents(page, 'ptt-up'), ['member_up']);
    await page.keyboard.up('ControlLeft');
    await set(page, 'shortcutPTT', 'ControlRight');
  });

  it('junk shortcut text in the store leaves the keys dead and the page whole', async () => {
    await set(page, 'shortcutPTT', 'A++B');
    await set(page, 'shortcutHandsFree', { not: 'a key' });
    await reloadAt(page, '#/', '[data-testid=home-page]');
    await recordEvents(page, ['ptt-down', 'toggle-hands-free']);
    for (const key of ['KeyA', 'KeyB', 'AltRight']) await page.keyboard.down(key);
    for (const key of ['KeyB', 'KeyA', 'AltRight']) await page.keyboard.up(key);
    await settled(page);
    assert.deepEqual(await fallbackEvents(page, 'ptt-down'), []);
    assert.match(await page.locator('[data-testid=home-page]').innerText(), /\S/);
    assert.deepEqual(pageErrors(page), []);
    await set(page, 'shortcutPTT', 'ControlRight');
    await set(page, 'shortcutHandsFree', 'AltRight');
  });

  it('a flood of page errors is written to the log file and leaves the page answering', async () => {
    await reloadAt(page, '#/', '[data-testid=home-page]');
    await page.evaluate(() => {
      for (let i = 0; i < 2000; i++) window.dispatchEvent(new ErrorEvent('error', { message: `flood ${i}` }));
    });
    assert.equal((await call(page, 'store_get', { key: 'theme' })).ok, true);
    const logs = path.join(session.app.home, '.local', 'share', 'com.vokra.app', 'logs');
    await until(async () => {
      const files = await readdir(logs).catch(() => []);
      const texts = await Promise.all(files.map((f) => readFile(path.join(logs, f), 'utf8')));
      return texts.some((t) => t.includes('flood 1999'));
    }, 'the last flood line in the log file', 10000);
    await page.locator('[data-testid=app-frame]').waitFor();
    page.errors.length = 0;
  });

  it('the title bar switch shows the stored clean-up state, flips it, and follows the tray', async () => {
    // The page's companion is the test's own and cleans up, so the title names
    // the preset before and after its health is in; whatever answers at the
    // default address on this machine is never asked.
    const companion = await silentAddress();
    let healthServed;
    const served = new Promise((resolve) => (healthServed = resolve));
    await page.route(`${companion}/healthz`, async (route) => {
      await route.fulfill({ json: { asr: true, llm: true }, headers: { 'Access-Control-Allow-Origin': '*' } });
      healthServed();
    });
    try {
      await set(page, 'backendBaseUrl', companion);
      await set(page, 'aiEnabled', false);
      await reloadAt(page, '#/', '[data-testid=ai-switch]');
      const aiSwitch = page.locator('[data-testid=ai-switch]');
      assert.equal(await aiSwitch.getAttribute('aria-checked'), 'false');
      await served;
      assert.match(await page.locator('.titlebar-switch').getAttribute('title'), /Intent cleanup/);
      await aiSwitch.click();
      await page.locator('[data-testid=ai-switch][aria-checked=true]').waitFor({ timeout: 5000 });
      await until(async () => (await get(page, 'aiEnabled')) === true, 'aiEnabled stored');
      // The settings pages draw the same switch larger; the title bar's thumb stays inside its own track.
      const thumbInside = async () => {
        const [track, thumb] = await Promise.all([aiSwitch.boundingBox(), aiSwitch.locator('.switch-thumb').boundingBox()]);
        return thumb.x >= track.x && thumb.y >= track.y && thumb.x + thumb.width <= track.x + track.width && thumb.y + thumb.height <= track.y + track.height;
      };
      await until(thumbInside, 'the thumb of the switched-on title bar switch inside its track');
      // The tray flipped and stored it; the switch only follows.
      await page.evaluate(() => window.__VOKRA__.emitTo('main', 'ai-cleanup-changed', { enabled: false }));
      await page.locator('[data-testid=ai-switch][aria-checked=false]').waitFor({ timeout: 5000 });
    } finally {
      await page.unroute(`${companion}/healthz`);
      await call(page, 'store_delete', { key: 'backendBaseUrl' });
    }
  });

  it('the title bar tells the window where its caption is, up to its buttons, and again when the window is sized', async () => {
    await reloadAt(page, '#/', '[data-testid=ai-switch]');
    const caption = async () => JSON.stringify((await call(page, 'shell:window.info')).value.dragRegions);
    const titleBar = () =>
      page.evaluate(() => {
        const bar = document.querySelector('.titlebar').getBoundingClientRect();
        const buttons = document.querySelector('.titlebar-buttons').getBoundingClientRect();
        const px = (v) => Math.round(v * devicePixelRatio);
        return JSON.stringify([{ x: px(bar.left), y: px(bar.top), width: px(buttons.left), height: px(bar.bottom) }]);
      });
    await until(async () => (await caption()) === (await titleBar()), 'the caption up to the buttons');
    const wide = await caption();
    const size = page.viewportSize();
    await page.setViewportSize({ width: 900, height: 640 });
    try {
      await until(async () => (await caption()) !== wide && (await caption()) === (await titleBar()), 'the caption of the narrower window');
    } finally {
      await page.setViewportSize(size);
    }
  });

  it('the status icon shows the companion connection in server mode and readiness in the others', async () => {
    const tooltip = () => page.locator('[data-testid=status-icon]').getAttribute('data-tooltip');
    await set(page, 'backendBaseUrl', await silentAddress());
    await reloadAt(page, '#/', '[data-testid=status-icon]');
    await until(async () => /^Server mode: (Backend not connected|Connection failed)$/.test(await tooltip()), 'the disconnected server');

    const server = await startCompanion();
    try {
      await set(page, 'backendBaseUrl', `http://127.0.0.1:${server.port}`);
      await reloadAt(page, '#/', '[data-testid=status-icon]');
      await page.locator('[data-testid=status-icon][data-tone=success]').waitFor({ timeout: 15000 });
      assert.equal(await tooltip(), 'Server mode: Backend connected');
    } finally {
      await server.stop();
    }
    await set(page, 'workMode', 'local');
    await reloadAt(page, '#/', '[data-testid=status-icon]');
    await page.locator('[data-testid=status-icon][data-tone=warning]').waitFor({ timeout: 5000 });
    // No model is downloaded here: the mode's own status names why.
    assert.match(await tooltip(), /^Local mode: not ready — (The selected model hasn't been downloaded|Couldn't read the local model list)$/);
    await call(page, 'store_delete', { key: 'workMode' });
    await call(page, 'store_delete', { key: 'backendBaseUrl' });
    page.errors.length = 0;
  });

  it('sends feedback with the newest dictation from Home to the companion server', async () => {
    const server = await startCompanion();
    try {
      await set(page, 'backendBaseUrl', `http://127.0.0.1:${server.port}`);
      await call(page, 'history_add', { record: { id: 'fb-1', timestamp: Date.now(), asrText: 'go forward', llmText: 'Go forward.', charCount: 11 } });
      await reloadAt(page, '#/', '[data-testid=feedback-form]');
      assert.match(await page.locator('[data-testid=feedback-transcript]').innerText(), /Go forward\./);
      const box = page.locator('.feedback-text');
      await box.fill('x');
      await box.press('Enter');
      assert.equal(await page.locator('[data-testid=feedback-error]').innerText(), 'Write at least 2 characters');
      await box.fill('The overlay hides too soon');
      await box.press('Enter');
      await page.locator('[data-testid=feedback-sent]').waitFor({ timeout: 10000 });
      const folder = path.join(server.dataDir, 'feedback');
      const files = await readdir(folder);
      assert.equal(files.length, 1);
      const stored = JSON.parse(await readFile(path.join(folder, files[0]), 'utf8')).feedback;
      assert.equal(stored.feedback_text, 'The overlay hides too soon');
      assert.equal(stored.transcript.ai_text, 'Go forward.');
      assert.equal(stored.app_version, '0.2.5');
      assert.equal(await box.inputValue(), '');
    } finally {
      await server.stop();
      await call(page, 'store_delete', { key: 'backendBaseUrl' });
      await call(page, 'history_delete', { id: 'fb-1' });
    }
  });

  it('lands redirects, falls back to light for an unknown theme, and draws every route in every theme', async () => {
    await reloadAt(page, '#/favorites', '[data-testid=app-frame]');
    assert.match(await page.evaluate(() => window.location.hash), /^#\/history/);

    await set(page, 'theme', 'teal-dark');
    await reloadAt(page, '#/', '[data-testid=home-page]');
    // The theme is read as the shell starts, which can be after its first drawing.
    await page.waitForFunction(() => /\btheme-/.test(document.documentElement.className), null, { timeout: 20_000 });
    assert.equal(await page.evaluate(() => document.documentElement.className), 'theme-light');

    await set(page, 'onboardingVersion', '0.2.5');
    await set(page, 'stats', { totalDurationSec: 3630, totalChars: 12345 });
    await mkdir(OUTPUT, { recursive: true });
    for (const theme of ['light', 'dark', 'claude']) {
      await set(page, 'theme', theme);
      for (const route of ROUTES) {
        const name = route === '/' ? 'home' : route.slice(1);
        await reloadAt(page, `#${route}`, '.main-area');
        await page.waitForFunction((theme) => document.documentElement.classList.contains(`theme-${theme}`), theme, { timeout: 20_000 });
        await page.screenshot({ path: path.join(OUTPUT, `${name}-${theme}.png`) });
      }
    }
    await reloadAt(page, '#/', '[data-testid=home-page]');
    // The page draws before the statistics are read; wait for them, bounded.
    await page
      .waitForFunction(() => /1\s*h/.test(document.querySelector('[data-stat=time]')?.innerText ?? ''), null, { timeout: 10000 })
      .catch(() => {});
    const time = await page.locator('[data-stat=time]').innerText();
    assert.match(time, /1\s*h\s*1\s*min/);
    assert.match(await page.locator('[data-stat=chars]').innerText(), /12\.3K/);
    await set(page, 'stats', { totalDurationSec: 'lots', totalChars: null });
    await reloadAt(page, '#/', '[data-testid=home-page]');
    await page.locator('[data-testid=new-user-hint]').waitFor();
    assert.deepEqual(pageErrors(page), []);
  });
});
