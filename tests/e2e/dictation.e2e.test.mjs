// The main road end to end: push-to-talk on the simulated desktop, speech
// from a fake microphone in headless Chromium, recognition by the real
// companion server (pocketsphinx), the text pasted into a simulated edit
// control and the run stored in history with its recording.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { ROOT, call, launchBrowser, openPage, startVokra } from './harness.mjs';

const SERVER_BIN = process.env.VOKRA_SERVER_BIN || path.join(ROOT, 'build', 'server', 'vokra-server');
const SPEECH = '/usr/share/pocketsphinx/test/data/goforward.raw';
const RIGHT_CTRL = 163;
const PAD_SEC = 0.7;

/** goforward.raw (16 kHz mono) between two stretches of low noise, as a WAV. */
async function speechWav(dir) {
  const speech = await readFile(SPEECH);
  const pad = Math.round(PAD_SEC * 16000);
  const samples = pad + speech.length / 2 + pad;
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
  // Never exact zeros: a silent microphone reads as a muted one.
  for (let i = 0; i < samples; i++) wav.writeInt16LE(((i * 7919) % 41) - 20, 44 + i * 2);
  speech.copy(wav, 44 + pad * 2);
  const file = path.join(dir, 'goforward.wav');
  await writeFile(file, wav);
  return { file, seconds: samples / 16000 };
}

async function startCompanion(port = 0) {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-server-'));
  const child = spawn(SERVER_BIN, ['--listen', `127.0.0.1:${port}`, '--data-dir', dataDir, '--max-decoders', '1'], {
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

async function until(check, what, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('dictation on the simulated desktop with the companion server', () => {
  let dir;
  let wav;
  let server;
  let app;
  let browser;
  let main;
  const console = [];

  const ok = async (cmd, args) => {
    const r = await call(main, cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${r.error}`);
    return r.value;
  };
  const logged = (text) => console.some((line) => line.includes(text));
  const waitLogged = (text, timeoutMs) => until(() => logged(text), `"${text}" in the page log`, timeoutMs);
  const history = async () => ok('history_list', { query: {} });
  const press = (down) => ok('sim:key', { vk: RIGHT_CTRL, down });

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-dictation-'));
    wav = await speechWav(dir);
    server = await startCompanion();
    app = await startVokra(['--platform=sim']);
    browser = await launchBrowser({
      args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav.file}`],
    });
    main = await openPage(browser, app.windows.get('main'));
    await ok('store_set', { key: 'backendBaseUrl', value: `http://127.0.0.1:${server.port}` });
    main.on('console', (message) => console.push(message.text()));
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await waitLogged('[websocket] Connected');
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await server?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it('pastes what was said into the focused edit control and keeps the run in history', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await ok('sim:clipboard', { text: "the user's own" });
    await press(true);
    await waitLogged('[recorder] Start sent');
    await sleep(wav.seconds * 1000 + 300);
    await press(false);
    const field = await until(async () => {
      const f = await ok('sim:field', { window: opened.hwnd });
      return f.text !== '' && f;
    }, 'text in the edit control', 30_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${console.slice(-40).join('\n')}`);
    });
    assert.match(field.text.toLowerCase(), /^go forward ten meters?\.?$/, console.slice(-40).join('\n'));
    const [record] = await history();
    assert.equal(record.workMode, 'server');
    assert.equal(record.llmText, field.text);
    assert.match(record.asrText, /go forward ten meters?/);
    assert.ok(record.audioDurationSec > wav.seconds - 0.5 && record.audioDurationSec < wav.seconds + 1.5, `audio ${record.audioDurationSec}`);
    const size = (await stat(record.audioFilePath)).size;
    assert.equal(size, 44 + Math.round(record.audioDurationSec * 16000) * 2);
    await until(async () => (await ok('sim:clipboard')).text === "the user's own", 'the clipboard to come back');
  });

  it('a 0.3 s press writes nothing', async () => {
    const before = (await history()).length;
    await press(true);
    await waitLogged('[recorder] Start sent');
    await sleep(300);
    await press(false);
    await waitLogged('Recording shorter than 0.5s');
    await sleep(300);
    assert.equal((await history()).length, before);
  });

  it('a server killed mid-recording ends in a failure kept in history with its recording', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    const before = (await history()).length;
    await sleep(500);
    await press(true);
    await until(() => console.filter((l) => l.includes('[recorder] Start sent')).length >= 3, 'the third start');
    await sleep(1500);
    await server.kill();
    await waitLogged('Connection dropped during an active recording');
    await press(false);
    const records = await until(async () => {
      const list = await history();
      return list.length > before && list;
    }, 'the failed run in history');
    assert.equal(records[0].failReasonCode, 'connection_lost');
    assert.equal(records[0].isEmpty, true);
    assert.ok((await stat(records[0].audioFilePath)).size > 44 + 16000 * 2);
    assert.equal((await ok('sim:field', { window: opened.hwnd })).text, '');
  });

  it('with the server gone a press is refused and nothing is written', async () => {
    const before = (await history()).length;
    await press(true);
    await waitLogged('Provider not ready; ignored start-recording request');
    await press(false);
    await sleep(300);
    assert.equal((await history()).length, before);
  });
});
