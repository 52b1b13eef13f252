// A sound server that accepts connections and never answers (a hung
// daemon): the audio commands answer their failure within their own short
// bound, and meanwhile the program answers everything else.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bridgeClient, startVokra } from './harness.mjs';

describe('a sound server that never answers', () => {
  let dir;
  let server;
  const held = [];
  let app;
  let bridge;

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-silent-pulse-'));
    const socketPath = path.join(dir, 'native');
    server = net.createServer((connection) => held.push(connection));
    await new Promise((resolve) => server.listen(socketPath, resolve));
    app = await startVokra(['--platform=sim'], { PULSE_SERVER: `unix:${socketPath}` });
    bridge = await bridgeClient(app);
  });
  after(async () => {
    bridge?.close();
    await app?.stop();
    for (const c of held) c.destroy();
    await new Promise((resolve) => server?.close(resolve));
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it('each audio command answers its failure, and other commands answer while they wait', async () => {
    const done = new Set();
    const track = (name, answer) => answer.then((r) => (done.add(name), r));
    // Mute and restore wait their turn: the last of these waits behind all the others.
    const mutes = [1, 2, 3].map((n) => track(`mute ${n}`, bridge.call('mute_system_output')));
    const restore = track('restore', bridge.call('restore_system_output'));
    const micState = track('mic', bridge.call('get_mic_mute_state', { deviceLabel: null }));
    const endpoints = track('list', bridge.call('list_capture_endpoints'));

    const stored = await bridge.call('store_get', { key: 'workMode' });
    assert.deepEqual([stored.ok, stored.value], [true, null]);
    assert.ok(!done.has('restore'), `store_get is answered while the sound-server calls wait (done: ${[...done]})`);

    for (const mute of mutes) {
      const r = await mute;
      assert.deepEqual([r.ok, r.error], [false, 'CoCreateInstance MMDeviceEnumerator: the sound server did not answer in time']);
    }
    // Nothing was muted, so nothing is restored.
    const restored = await restore;
    assert.deepEqual([restored.ok, restored.value], [true, false]);
    assert.deepEqual((await micState).value, { matched: false, muted: false });
    assert.deepEqual((await endpoints).value, []);
    assert.ok(held.length >= 5, `the program reached the silent server (${held.length} connections)`);
  });
});
