// Speech and the companion server for the dictation tests and benchmark.

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { ROOT, call, callOk, launchBrowser, openPage, startVokra, until } from './harness.mjs';

const SERVER_BIN = process.env.VOKRA_SERVER_BIN || path.join(ROOT, 'build', 'server', 'vokra-server');
const SPEECH = '/usr/share/pocketsphinx/test/data/goforward.raw';
/**
 * "go forward ten meters" as the recogniser hears it from a real-time
 * capture: its first and last words move with the capture's timing (loaded
 * runs heard "the forward", "ten years", "in theaters"); the middle holds.
 */
export const HEARD = /^\w+ for(ward)?( \w+){1,3}\.?$/;
/** The default push-to-talk key. */
export const RIGHT_CTRL = 163;
const PAD_SEC = 0.7;

/** A 16 kHz mono 16-bit WAV of `samples` samples: its header, then zeros. */
export function emptyWav(samples) {
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
}

/** goforward.raw (16 kHz mono) between two stretches of low noise, as a WAV. */
export async function speechWav(dir) {
  const speech = await readFile(SPEECH);
  const pad = Math.round(PAD_SEC * 16000);
  const samples = pad + speech.length / 2 + pad;
  const wav = emptyWav(samples);
  // Never exact zeros: a silent microphone reads as a muted one.
  for (let i = 0; i < samples; i++) wav.writeInt16LE(((i * 7919) % 41) - 20, 44 + i * 2);
  speech.copy(wav, 44 + pad * 2);
  const file = path.join(dir, 'goforward.wav');
  await writeFile(file, wav);
  return { file, seconds: samples / 16000 };
}

/**
 * The companion server with pocketsphinx on 127.0.0.1; `kill` stops it, `stop` also removes its data.
 * `extraArgs` are added to its command line (TLS, say); `openFiles` starts it
 * with that soft and hard limit on open files.
 */
export async function startCompanion(port = 0, extraArgs = [], { openFiles } = {}) {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-server-'));
  const args = ['--listen', `127.0.0.1:${port}`, '--data-dir', dataDir, '--max-decoders', '1', ...extraArgs];
  const [command, commandArgs] = openFiles ? ['prlimit', [`--nofile=${openFiles}:${openFiles}`, SERVER_BIN, ...args]] : [SERVER_BIN, args];
  const child = spawn(command, commandArgs, {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const listening = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`vokra-server gave no address within 60 s: ${stderr}`)), 60_000);
    exited.then((code) => reject(new Error(`vokra-server exited (${code}): ${stderr}`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
  });
  return {
    port: listening,
    dataDir,
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
    },
    async stop() {
      await this.kill();
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}

/**
 * The program on the simulated desktop with the companion server, and a
 * browser whose microphone plays the test speech. `settings` are stored
 * before the main page reloads; `log` collects the page's console lines.
 * `vokraArgs` and `vokraEnv` start the program on another desktop
 * (`vokraOptions` as for startVokra); without
 * `companion` the speech goes wherever `settings` send it, and
 * `companionArgs` and `companionOptions` are those of startCompanion.
 */
export async function startDictationSession(settings = {}, { vokraArgs = ['--platform=sim'], vokraEnv = {}, vokraOptions = {}, companion = true, companionArgs = [], companionOptions = {} } = {}) {
  const made = { log: [] };
  made.stop = async () => {
    await made.browser?.close();
    await made.app?.stop();
    await made.server?.stop();
    if (made.dir) await rm(made.dir, { recursive: true, force: true });
  };
  try {
    made.dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-dictation-'));
    made.wav = await speechWav(made.dir);
    if (companion) made.server = await startCompanion(0, companionArgs, companionOptions);
    made.app = await startVokra(vokraArgs, vokraEnv, vokraOptions);
    made.browser = await launchBrowser({
      args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${made.wav.file}`],
    });
    made.main = await openPage(made.browser, made.app.windows.get('main'));
    const backend = companion ? { backendBaseUrl: `http://127.0.0.1:${made.server.port}` } : {};
    for (const [key, value] of Object.entries({ ...backend, ...settings })) {
      const stored = await call(made.main, 'store_set', { key, value });
      if (!stored.ok) throw new Error(`store_set ${key}: ${stored.error}`);
    }
    made.main.on('console', (message) => made.log.push(message.text()));
    await made.main.reload();
    await made.main.waitForFunction(() => window.__VOKRA__ !== undefined);
    if (companion) await until(() => made.log.some((line) => line.includes('[websocket] Connected')), 'the companion connection', 15_000);
    return made;
  } catch (error) {
    await made.stop();
    throw error;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Holds push-to-talk on the simulated desktop from the run's start for as
 * long as the speech plays; answers the time of the press (see dictationRecord).
 */
export async function sayOnce(session) {
  const since = await holdUntilRecording(session);
  await sleep(session.wav.seconds * 1000 + 300);
  await callOk(session.main, 'sim:key', { vk: RIGHT_CTRL, down: false });
  return since;
}

/**
 * Holds push-to-talk down until the page hears it and its recording has
 * started; `press` (down: boolean) presses the key, on the simulated desktop
 * unless given. Answers the time of the first press, before which every
 * record of an earlier dictation was written (see dictationRecord).
 */
export async function holdUntilRecording({ main, log }, press = (down) => callOk(main, 'sim:key', { vk: RIGHT_CTRL, down })) {
  const since = Date.now();
  const count = (text) => log.filter((line) => line.includes(text)).length;
  const starts = count('[recorder] Start sent');
  // A reloaded page subscribes to the key events a moment after it loads;
  // a press before that reaches nobody, so it is pressed again until heard.
  const heard = count('[recorder] event:down');
  const deadline = Date.now() + 30_000;
  for (;;) {
    await press(true);
    const got = await until(() => count('[recorder] event:down') > heard, 'the press to be heard', 5_000).then(() => true, () => false);
    if (got) break;
    await press(false);
    if (Date.now() > deadline) throw new Error(`the page never heard push-to-talk; page log:\n${log.slice(-40).join('\n')}`);
  }
  await until(() => count('[recorder] Start sent') > starts, 'the recording to start', 30_000);
  return since;
}

/** The simulated edit control `hwnd` once text landed in it; the page's last lines when none does. */
export function pastedField({ main, log }, hwnd) {
  return until(async () => {
    const field = await callOk(main, 'sim:field', { window: hwnd });
    return field.text !== '' && field;
  }, 'text in the edit control', 30_000).catch((error) => {
    throw new Error(`${error.message}; page log:\n${log.slice(-40).join('\n')}`);
  });
}

/**
 * `local_transcribe_raw` through the page's bridge: a framed body (header
 * length, JSON `header`, 16 kHz PCM). Answers { ok, value } or { ok: false, error }.
 */
export async function localTranscribeRaw(page, pcm, header) {
  return page.evaluate(async ([b64, header]) => {
    const pcm = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const json = new TextEncoder().encode(JSON.stringify(header));
    const body = new Uint8Array(4 + json.length + pcm.length);
    new DataView(body.buffer).setUint32(0, json.length, true);
    body.set(json, 4);
    body.set(pcm, 4 + json.length);
    try {
      return { ok: true, value: await window.__VOKRA__.invoke('local_transcribe_raw', body) };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  }, [pcm.toString('base64'), header]);
}
