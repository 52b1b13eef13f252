// Global shortcuts end to end: a hands-free combination stored by the page
// becomes a system hotkey of the simulated desktop, and pressing it reaches
// the main page as toggle-hands-free from the global shortcut; a combination
// another application holds tests as taken.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { call as invoke, startSimSession } from './harness.mjs';

const VK = { LCONTROL: 162, LSHIFT: 160, LMENU: 164, H: 72, K: 75 };
const MOD = { ALT: 1, CONTROL: 2, SHIFT: 4 };

/** Presses the modifiers and the key, then lets all go; answers whether the key-down reached the window. */
async function chord(page, mods, key) {
  for (const vk of mods) await invoke(page, 'sim:key', { vk, down: true });
  const down = await invoke(page, 'sim:key', { vk: key, down: true });
  await invoke(page, 'sim:key', { vk: key, down: false });
  for (const vk of mods.reverse()) await invoke(page, 'sim:key', { vk, down: false });
  assert.equal(down.ok, true, JSON.stringify(down));
  return down.value.delivered;
}

describe('global shortcuts on the simulated desktop', () => {
  let session;
  let main;

  before(async () => {
    session = await startSimSession();
    main = session.main;
    await main.evaluate(async () => {
      window.__toggles = [];
      await window.__VOKRA__.listen('toggle-hands-free', (payload) => window.__toggles.push(payload));
    });
  });
  after(() => session?.stop());

  const toggles = () => main.evaluate(() => window.__toggles);

  it('a registered hands-free combination reaches the page as toggle-hands-free', async () => {
    assert.deepEqual(await invoke(main, 'store_set', { key: 'shortcutHandsFree', value: 'CommandOrControl+Alt+H' }),
      { ok: true, value: null });
    assert.deepEqual(await invoke(main, 'shortcuts_changed', {}), { ok: true, value: null });

    assert.equal(await chord(main, [VK.LCONTROL, VK.LMENU], VK.H), false);
    await main.waitForFunction(() => window.__toggles.length >= 1, null, { timeout: 5000 });
    assert.deepEqual(await toggles(), [{ source: 'globalShortcut' }]);
    const keys = await invoke(main, 'sim:app_keys', {});
    assert.equal(keys.value.some((k) => k.vk === VK.H && k.down), false);
  });

  it('a combination another application holds tests as taken, and ours keep working', async () => {
    assert.equal((await invoke(main, 'sim:set_foreground', { app: 'capture.exe' })).ok, true);
    assert.equal((await invoke(main, 'sim:set_foreground', { app: 'notepad.exe' })).ok, true);
    assert.deepEqual(await invoke(main, 'sim:hold_hotkey', { app: 'capture.exe', modifiers: MOD.CONTROL | MOD.SHIFT, vk: VK.K }),
      { ok: true, value: { held: true } });

    assert.deepEqual(await invoke(main, 'test_shortcut', { accelerator: 'CommandOrControl+Shift+K' }), { ok: true, value: false });
    assert.deepEqual(await invoke(main, 'test_shortcut', { accelerator: 'CommandOrControl+Alt+H' }), { ok: true, value: true });

    const before = (await toggles()).length;
    assert.equal(await chord(main, [VK.LCONTROL, VK.LMENU], VK.H), false);
    await main.waitForFunction((n) => window.__toggles.length > n, before, { timeout: 5000 });
  });

  it('capture turns the shortcuts off until it ends', async () => {
    assert.deepEqual(await invoke(main, 'begin_shortcut_capture', {}), { ok: true, value: null });
    assert.equal(await chord(main, [VK.LCONTROL, VK.LMENU], VK.H), true);
    assert.deepEqual(await invoke(main, 'end_shortcut_capture', {}), { ok: true, value: null });
    assert.equal(await chord(main, [VK.LCONTROL, VK.LMENU], VK.H), false);
  });
});
