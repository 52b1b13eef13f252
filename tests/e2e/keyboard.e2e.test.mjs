// Push-to-talk end to end: a key pressed on the simulated desktop reaches the
// main page as ptt-down / ptt-up, and the focused application sees only what
// the hook let through.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { call as invoke, heard, recordEvents, startSimSession, waitHeard } from './harness.mjs';

describe('push-to-talk on the simulated desktop', () => {
  let session;
  let main;

  before(async () => {
    session = await startSimSession();
    main = session.main;
    await recordEvents(main, ['ptt-down', 'ptt-up']);
  });
  after(() => session?.stop());

  it('a press of Right Ctrl gives ptt-down, its release ptt-up', async () => {
    const down = await invoke(main, 'sim:key', { vk: 163, down: true });
    assert.deepEqual(down, { ok: true, value: { delivered: false } });
    await waitHeard(main, 'ptt-down', 1);
    const [pressed] = await heard(main, 'ptt-down');
    assert.deepEqual(Object.keys(pressed), [
      'source', 'reason', 'keycode', 'pttSetting', 'timestamp', 'altKey', 'ctrlKey', 'shiftKey', 'metaKey',
    ]);
    assert.equal(pressed.source, 'native_hook');
    assert.equal(pressed.reason, 'keydown');
    assert.equal(pressed.keycode, 163);
    assert.equal(pressed.pttSetting, 'ControlRight');
    assert.equal(pressed.ctrlKey, true);

    const up = await invoke(main, 'sim:key', { vk: 163, down: false });
    assert.deepEqual(up, { ok: true, value: { delivered: true } });
    await waitHeard(main, 'ptt-up', 1);
    const [released] = await heard(main, 'ptt-up');
    assert.equal(released.reason, 'member_keyup');
    assert.equal(released.keycode, 163);
    assert.ok(released.timestamp >= pressed.timestamp);

    const keys = await invoke(main, 'sim:app_keys', {});
    assert.deepEqual(keys.value, [{ vk: 163, down: false, injected: false }]);
  });

  it('refuses malformed sim: calls with a clear error', async () => {
    const bad = await invoke(main, 'sim:key', { vk: 'ControlRight', down: true });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /vk/);
  });
});
