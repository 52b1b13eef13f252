// The sound server as the audio commands meet it: one that accepts
// connections and never answers (a hung daemon), one that carries a mute
// out and answers it late, and client files the sound library must not read.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm, symlink } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { RIGHT_CTRL, holdUntilRecording, pastedField, sayOnce, startDictationSession } from './companion.mjs';
import { checkServerPaste } from './heard.mjs';
import { bridgeClient, callOk, exitWithin, startVokra, until } from './harness.mjs';
import { startLateAnswers, startPulse } from './pulse.mjs';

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

const SPEAKERS = 'load-module module-null-sink sink_name=speakers\nset-default-sink speakers\n';

describe('a sound server that carries out the mute and answers it late', () => {
  let pulse;
  let late;
  let session;

  before(async () => {
    pulse = await startPulse(SPEAKERS);
    late = await startLateAnswers(pulse);
    session = await startDictationSession({ muteSystemAudioWhileRecording: true }, { vokraEnv: { PULSE_SERVER: late.server } });
  });
  after(async () => {
    await session?.stop();
    await late?.close();
    await pulse?.stop();
  });

  it('gives the sound back when the dictation ends', async () => {
    const { main, log } = session;
    const count = (text) => log.filter((line) => line.includes(text)).length;
    assert.equal(await pulse.sinkMuted('speakers'), false);
    let restoreFailures = 0;
    // A starved machine can spend the mute's whole bound before its request
    // is sent; nothing is muted then, and the dictation is tried again.
    for (let attempt = 1; ; attempt += 1) {
      const opened = await callOk(main, 'sim:open_app', { kind: 'edit' });
      const asked = late.muteRequests();
      const failed = count('Failed to mute system audio');
      await holdUntilRecording(session);
      const spoken = sleep(session.wav.seconds * 1000 + 300);
      // The page is told the mute failed while the recording still goes on,
      // and only then does the sound server answer.
      await until(() => count('Failed to mute system audio') > failed, 'the mute to time out', 30_000);
      const carriedOut = late.muteRequests() > asked;
      if (carriedOut) {
        assert.equal(await pulse.sinkMuted('speakers'), true, 'the output muted while recording');
        late.release();
      }
      await spoken;
      restoreFailures = count('Failed to restore system audio');
      await callOk(main, 'sim:key', { vk: RIGHT_CTRL, down: false });
      await pastedField(session, opened.hwnd);
      if (carriedOut) break;
      assert.ok(attempt < 5, 'the mute request never reached the sound server within its bound');
    }
    // The restore has the same bound. When it does not get through, the
    // program keeps what it was to give back, and the next dictation's
    // restore gives it.
    for (let attempt = 1; ; attempt += 1) {
      const outcome = await until(async () => (!(await pulse.sinkMuted('speakers')) && 'given back')
        || (count('Failed to restore system audio') > restoreFailures && 'failed'), 'the output given back after the dictation', 20_000)
        .catch((error) => {
          throw new Error(`${error.message}; page log:\n${log.slice(-30).join('\n')}`);
        });
      if (outcome === 'given back') break;
      assert.ok(attempt < 5, 'the restore never reached the sound server within its bound');
      const opened = await callOk(main, 'sim:open_app', { kind: 'edit' });
      await holdUntilRecording(session);
      await sleep(session.wav.seconds * 1000 + 300);
      restoreFailures = count('Failed to restore system audio');
      await callOk(main, 'sim:key', { vk: RIGHT_CTRL, down: false });
      await pastedField(session, opened.hwnd);
    }
  });
});

// What the sound library reads before it talks to the server. It reads
// these with blocking calls; a FIFO with no writer would hold it for good,
// and a link to /dev/zero would feed it without end.
describe('a FIFO or a device at the sound library\'s client files', () => {
  let pulse;
  before(async () => {
    pulse = await startPulse(SPEAKERS);
  });
  after(async () => {
    await pulse?.stop();
  });

  async function homeWith(file, kind) {
    const home = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-pulse-home-'));
    const target = path.join(home, '.config', 'pulse', file);
    await mkdir(path.dirname(target), { recursive: true, mode: 0o700 });
    if (kind === 'fifo') await promisify(execFile)('mkfifo', [target]);
    else await symlink('/dev/zero', target);
    return { home, target };
  }

  for (const [file, kind] of [['client.conf', 'fifo'], ['client.conf', 'zero'], ['cookie', 'fifo'], ['cookie', 'zero']]) {
    it(`${kind === 'fifo' ? 'a FIFO' : 'a link to /dev/zero'} at ${file}: the audio commands answer, and SIGTERM ends the program`, async () => {
      const { home, target } = await homeWith(file, kind);
      let app;
      try {
        app = await startVokra(['--platform=sim'], { PULSE_SERVER: pulse.server }, { home });
        const bridge = await bridgeClient(app);
        const answers = await Promise.all([
          bridge.call('mute_system_output'), bridge.call('restore_system_output'),
          bridge.call('list_capture_endpoints'), bridge.call('get_mic_mute_state', { deviceLabel: null }),
        ]);
        const refused = `CoCreateInstance MMDeviceEnumerator: the sound library's file ${target} is not a regular file`;
        assert.deepEqual(answers.map((a) => (a.ok ? a.value : a.error)), [refused, false, [], { matched: false, muted: false }]);
        assert.equal(await pulse.sinkMuted('speakers'), false);
        bridge.close();
        app.child.kill('SIGTERM');
        assert.deepEqual(await exitWithin(app, 15_000, 'SIGTERM'), { code: 0, signal: null });
      } finally {
        await app?.stop();
        await rm(home, { recursive: true, force: true });
      }
    });
  }

  it('a FIFO at client.conf: a dictation records and pastes, and SIGTERM ends the program', async () => {
    const { home } = await homeWith('client.conf', 'fifo');
    let session;
    try {
      session = await startDictationSession({ muteSystemAudioWhileRecording: true }, { vokraEnv: { PULSE_SERVER: pulse.server }, vokraOptions: { home } });
      const opened = await callOk(session.main, 'sim:open_app', { kind: 'edit' });
      const since = await sayOnce(session);
      const field = await pastedField(session, opened.hwnd);
      await checkServerPaste(session, field.text, since);
      await session.browser.close();
      session.app.child.kill('SIGTERM');
      assert.deepEqual(await exitWithin(session.app, 15_000, 'SIGTERM'), { code: 0, signal: null });
    } finally {
      await session?.stop();
      await rm(home, { recursive: true, force: true });
    }
  });
});
