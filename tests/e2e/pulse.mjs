// A PulseAudio daemon of the test's own (private folders, null sinks, no
// auto-spawn), and a socket in front of it that can hold the daemon's
// answers back: a sound server that carries a request out at once and
// answers it late.

import { execFile, spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { until } from './harness.mjs';

const run = promisify(execFile);

/** `script`: module lines after the native protocol. Answers { server, dir, pactl, sinkMuted, stop }. */
export async function startPulse(script) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-pulse-'));
  const rt = path.join(dir, 'rt');
  await mkdir(rt, { mode: 0o700 });
  await chmod(rt, 0o700);
  const socket = path.join(dir, 'native');
  await writeFile(path.join(dir, 'default.pa'), `load-module module-native-protocol-unix socket=${socket}\n${script}`);
  const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: rt, PULSE_RUNTIME_PATH: rt };
  // Without shared memory every request and answer crosses the socket, where the proxy sees it.
  const daemon = spawn('pulseaudio', ['-n', '-F', path.join(dir, 'default.pa'), '--daemonize=no', '--exit-idle-time=-1',
    '--use-pid-file=no', '--system=no', '--disable-shm=yes', `--log-target=file:${path.join(dir, 'daemon.log')}`], { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => daemon.once('exit', resolve));
  const server = `unix:${socket}`;
  const pactl = (...args) => run('pactl', [`--server=${server}`, ...args], { env: { ...env, HOME: dir } });
  const stop = async () => {
    if (daemon.exitCode === null && daemon.signalCode === null) daemon.kill('SIGTERM');
    await exited;
    await rm(dir, { recursive: true, force: true });
  };
  try {
    await until(() => pactl('info').then(() => true, () => false), 'pulseaudio to come up', 20_000);
  } catch (error) {
    await stop();
    throw error;
  }
  const sinkMuted = async (sink) => /yes/.test((await pactl('get-sink-mute', sink)).stdout);
  return { server, dir, pactl, sinkMuted, stop };
}

// Native protocol: a 20-byte descriptor (length, channel, offset hi, offset
// lo, flags; big-endian) and a tag struct whose first value is the command.
const CONTROL_CHANNEL = 0xffffffff;
const SET_SINK_MUTE = 39;

/**
 * A socket in front of `pulse` that passes everything through, except that
 * once a client has asked to set a sink's mute, the daemon's answers to that
 * client are held until `release()`. The request itself reaches the daemon
 * at once. `muteRequests()` counts the connections that asked.
 */
export async function startLateAnswers(pulse) {
  const socket = path.join(pulse.dir, 'late');
  const connections = new Set();
  const releases = new Set();
  let muteRequests = 0;
  let released = false;
  const proxy = net.createServer((client) => {
    const upstream = net.connect(pulse.server.slice('unix:'.length));
    connections.add(client).add(upstream);
    let pending = Buffer.alloc(0);
    let late = false;
    const held = [];
    const flush = () => {
      for (const data of held.splice(0)) if (client.writable) client.write(data);
    };
    releases.add(flush);
    client.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      while (pending.length >= 20) {
        const length = pending.readUInt32BE(0);
        if (pending.length < 20 + length) break;
        const body = pending.subarray(20, 20 + length);
        if (!late && pending.readUInt32BE(4) === CONTROL_CHANNEL && body[0] === 0x4c && body.readUInt32BE(1) === SET_SINK_MUTE) {
          late = true;
          muteRequests += 1;
        }
        pending = pending.subarray(20 + length);
      }
      upstream.write(data);
    });
    upstream.on('data', (data) => {
      if (late && !released) held.push(data);
      else client.write(data);
    });
    const close = () => {
      releases.delete(flush);
      client.destroy();
      upstream.destroy();
    };
    client.on('close', close).on('error', close);
    upstream.on('close', close).on('error', close);
  });
  await new Promise((resolve) => proxy.listen(socket, resolve));
  return {
    server: `unix:${socket}`,
    muteRequests: () => muteRequests,
    release: () => {
      released = true;
      for (const flush of releases) flush();
    },
    close: async () => {
      for (const c of connections) c.destroy();
      await new Promise((resolve) => proxy.close(resolve));
    },
  };
}
