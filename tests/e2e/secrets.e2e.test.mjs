// What the program writes down and sends away, against peers that echo
// credentials and forge lines: fake speech services on 127.0.0.1 refuse
// each key and echo it in a shape services use (masked, whole, JSON-escaped),
// a Gemini answer and a socket close reason carry a forged log line; then
// the log file and a built diagnostics zip must hold no configured secret
// and no four-character piece of its start or end, and no forged line or
// event. Then the diagnostics of large logs, and a FIFO and a link planted
// in the logs folder.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, open, rm, symlink, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { WebSocket, call, callOk, exitWithin, launchBrowser, logText, openPage, startVokra } from './harness.mjs';

const ALNUM = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const random = (n) => [...randomBytes(n)].map((b) => ALNUM[b % ALNUM.length]).join('');
const FORGED = '[2099-01-01 00:00:00.000] [vokra] [provider] forged/line ok elapsed=1ms chars=1';

// Every entry of a zip as text, through Python's reader.
function zipTexts(file) {
  const script = 'import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n' +
    'print(json.dumps({i.filename: z.read(i.filename).decode("utf-8","replace") for i in z.infolist()}))';
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 }));
}

// Refuses every key, echoing it the way `echo` says; Gemini answers with a
// forged block reason.
async function startEchoService(echo) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.url.includes(':generateContent')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ promptFeedback: { blockReason: `OTHER\n${FORGED}` } }));
        return;
      }
      const key = (req.headers.authorization ?? '').replace(/^Bearer /, '');
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end(`{"error":{"message":${echo(key)}}}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// A DashScope task socket that starts the task, then closes with a reason
// that tries to begin a line of its own.
async function startClosingSocket() {
  const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 });
  server.on('connection', (socket) => {
    socket.on('message', (data, binary) => {
      if (binary) return;
      const message = JSON.parse(data.toString());
      if (message.header?.action === 'run-task') {
        socket.send(JSON.stringify({ header: { event: 'task-started', task_id: message.header.task_id }, payload: {} }));
      } else if (message.header?.action === 'finish-task') {
        socket.close(4000, 'bye\n[2099-01-01 00:00:00.000] [ERROR] [forged] x');
      }
    });
  });
  await new Promise((resolve) => server.on('listening', resolve));
  return { url: `ws://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

describe('secrets and forged lines stay out of the log and the report', () => {
  let app, browser, main, echo, socket;
  // A key echoed masked, a short one echoed whole, one with "/" echoed
  // JSON-escaped, a Gemini key, a language-model key and the WebDAV password.
  const masked = `ASRK${random(28)}`;
  const short = random(7);
  const slashed = `sk-Q${random(6)}/${random(10)}/${random(4)}`;
  const gemini = `AIza${random(30)}`;
  const aiKey = `sk-L${random(30)}`;
  const webdav = `Wd-${random(14)}`;
  const secrets = [masked, short, slashed, gemini, aiKey, webdav];
  const pieces = secrets.flatMap((s) => [s, s.slice(0, 4), s.slice(-4)]);
  const logsDir = () => path.dirname(app.logFile);

  before(async () => {
    echo = await startEchoService((key) => {
      if (key === masked) return JSON.stringify(`Incorrect API key provided: ${key.slice(0, 8)}****${key.slice(-4)}`);
      if (key === slashed) return `"key ${key.replaceAll('/', '\\/')} refused"`;
      return JSON.stringify(`invalid key ${key}`);
    });
    socket = await startClosingSocket();
    app = await startVokra(['--platform=sim', `--sim-provider-host=gemini=${echo.url}`, `--sim-provider-host=dashscope_ws=${socket.url}`]);
    browser = await launchBrowser();
    main = await openPage(browser, app.windows.get('main'));
    const settings = {
      onboardingVersion: '0.2.5', 'ui.language': 'en', aiEnabled: false,
      'cloudAsr.apiKey': masked, 'cloudAsr.profiles': [{ id: 'asr_1', apiKey: short, otherKey: slashed }],
      'cloudAi.apiKey': aiKey, 'webdav.password': webdav,
    };
    for (const [key, value] of Object.entries(settings)) await callOk(main, 'store_set', { key, value });
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await echo?.close();
    await socket?.close();
  });

  const transcribe = (provider, key, extra) => call(main, 'cloud_transcribe', {
    request: {
      audio_b64: Buffer.alloc(16000).toString('base64'), sample_rate: 16000,
      asr_config: { provider, api_key: key, app_id: '', extra },
    },
  });
  const leaks = (text) => pieces.filter((p) => text.includes(p));

  it('keeps every key and every piece of its ends out of errors, the log and the zip', async () => {
    for (const key of [masked, short, slashed]) {
      const r = await transcribe('openai_compat', key, { model: 'whisper-1', baseUrl: `${echo.url}/v1`, protocol: 'transcriptions' });
      assert.equal(r.ok, false);
      assert.match(r.error, /\*\*\*/);
      assert.deepEqual(leaks(r.error), [], r.error);
    }
    const linesBefore = (await logText(app)).split('\n').length;
    const blocked = await transcribe('gemini_transcribe', gemini, { model: 'gemini-2.0-flash' });
    assert.equal(blocked.ok, true, blocked.error);
    const closed = await transcribe('qwen_audio_stream', masked, { model: 'qwen3-asr-flash-realtime' });
    assert.equal(closed.ok, false);

    const log = await logText(app);
    assert.deepEqual(leaks(log), [], 'the log holds no secret');
    // The forged texts sit inside the lines that quote them.
    const lines = log.split('\n');
    assert.deepEqual(lines.filter((l) => l.startsWith('[2099')), []);
    assert.ok(lines.some((l) => l.includes('gemini/asr EMPTY_RESULT') && l.includes(FORGED)), 'the block reason stays on its line');
    assert.ok(lines.some((l) => l.includes('qwen/audio3x closed_before_finished') && l.includes('[forged]')), 'the close reason stays on its line');
    for (const line of lines.slice(linesBefore - 1)) assert.match(line, /^(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] |$)/);

    const preview = await callOk(main, 'get_diagnostics_preview', { data: { settings: {}, issueOccurrence: 'older' } });
    assert.deepEqual(preview.timeline.filter((e) => e.ts.startsWith('2099') || e.module === 'forged'), []);

    const zip = await callOk(main, 'create_diagnostics_zip', {
      data: {
        description: `my keys: ${masked} ${short} ${aiKey} and ${webdav}`, issueType: slashed, issueOccurrence: 'older',
        settings: { note: gemini, apiKey: aiKey }, images: [],
      },
    });
    const texts = zipTexts(zip);
    for (const [name, text] of Object.entries(texts)) assert.deepEqual(leaks(text), [], name);
    assert.match(texts['manifest.json'], /"description": "my keys: \*\*\* \*\*\* \*\*\* and \*\*\*"/);
    const timeline = JSON.parse(texts['timeline.json']);
    assert.deepEqual(timeline.filter((e) => e.ts.startsWith('2099') || e.module === 'forged'), []);
  });

  it('large logs give a report within the server\'s cap, saying what was cut', async () => {
    // Three rotated logs beside the current one, together half again the
    // report's cap, so each is cut to its share; small enough for a small
    // temporary folder.
    const logMiB = 16;
    const rotated = ['vokra.1.log', 'vokra.2.log', 'vokra.3.log'];
    const line = (i) => `[2026-12-01 10:00:00.000] [INFO] [bulk] line ${String(i).padStart(9, '0')} ${'x'.repeat(70)}\n`;
    const chunk = Buffer.from(Array.from({ length: 10_000 }, (_, i) => line(i)).join(''));
    try {
      for (const name of rotated) {
        const file = await open(path.join(logsDir(), name), 'w');
        try {
          for (let written = 0; written < logMiB * 1024 * 1024; written += chunk.length) await file.write(chunk);
        } finally {
          await file.close();
        }
      }
      const preview = await callOk(main, 'get_diagnostics_preview', { data: { settings: {}, issueOccurrence: 'older' } });
      assert.equal(preview.filesScanned, 4);
      assert.equal(preview.totalTimelineEntries, 200);
      const zip = await callOk(main, 'create_diagnostics_zip', {
        data: { description: '', issueType: '', issueOccurrence: 'older', settings: {}, images: [] },
      });
      const { size } = await (await open(zip)).stat();
      assert.ok(size < 32 * 1024 * 1024, `the report is ${size} bytes`);
      const texts = zipTexts(zip);
      const manifest = JSON.parse(texts['manifest.json']);
      assert.deepEqual(manifest.truncatedLogs.map((t) => t.file), rotated);
      for (const cut of manifest.truncatedLogs) {
        assert.ok(cut.originalBytes >= logMiB * 1024 * 1024 && cut.includedBytes < cut.originalBytes && cut.includedBytes === texts[`logs/${cut.file}`].length, JSON.stringify(cut));
      }
      const status = execFileSync('cat', [`/proc/${app.child.pid}/status`], { encoding: 'utf8' });
      console.log(`vokra peak resident memory after preview and zip of ${3 * logMiB} MB of logs: ${/VmHWM:\s*(.*)/.exec(status)[1]}`);
    } finally {
      for (const name of rotated) await rm(path.join(logsDir(), name), { force: true });
    }
  });

  it('a FIFO or a link in the logs folder neither blocks nor leaks, and SIGTERM still ends the program', async () => {
    execFileSync('mkfifo', [path.join(logsDir(), 'vokra.2.log')]);
    const outside = path.join(app.home, 'outside.txt');
    await writeFile(outside, '[2026-12-01 10:00:00.000] [INFO] [m] OUTSIDE-THE-DATA-FOLDER\n');
    await symlink(outside, path.join(logsDir(), 'vokra.3.log'));

    assert.deepEqual(await call(main, 'read_log_file', { logType: '2' }), { ok: false, error: 'Not a regular file' });
    // The command thread is free: a synchronous command answers.
    assert.equal(await callOk(main, 'store_get', { key: 'ui.language' }), 'en');
    const zip = await callOk(main, 'create_diagnostics_zip', {
      data: { description: '', issueType: '', issueOccurrence: 'older', settings: {}, images: [] },
    });
    const texts = zipTexts(zip);
    assert.deepEqual(Object.keys(texts).filter((n) => n.startsWith('logs/')), ['logs/vokra.log']);
    assert.ok(!Object.values(texts).some((t) => t.includes('OUTSIDE-THE-DATA-FOLDER')));

    app.child.kill('SIGTERM');
    assert.deepEqual(await exitWithin(app, 20_000, 'SIGTERM'), { code: 0, signal: null });
  });
});

describe('a short key beside other scripts, and the program\'s own words beside a password', () => {
  let home, app, browser, main, echo;
  const short = random(7);
  const password = 'shellfish-2026';
  // Each shape a service may echo a short key in, each on its own line of
  // the answer.
  const shapes = [`密钥${short}无效`, `key «${short}» invalid`, `ключ${short}`, `masked ${short.slice(0, 4)}****${short.slice(-4)}`,
    `key -${short}- refused`, `${short}-invalid`];
  // A long key holding "+" and "/", echoed as it travelled in a form or URL.
  const encoded = `${random(8)}+${random(8)}/${random(8)}`;
  const pieces = [short, short.slice(0, 4), short.slice(-4), encoded, encodeURIComponent(encoded), encoded.slice(0, 4), encoded.slice(-4)];
  const leaks = (text) => pieces.filter((p) => text.includes(p));

  async function start() {
    app = await startVokra(['--platform=sim'], {}, { home });
    main = await openPage(browser, app.windows.get('main'));
  }
  before(async () => {
    home = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-'));
    echo = await startEchoService((key) => JSON.stringify(key === short ? shapes.join(' | ') : `key=${encodeURIComponent(key)}&x=1 refused`));
    browser = await launchBrowser();
    await start();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await echo?.close();
    if (home) await rm(home, { recursive: true, force: true });
  });

  it('keeps a short key out of the error, the log and the report in every shape', async () => {
    const r = await call(main, 'cloud_transcribe', {
      request: {
        audio_b64: Buffer.alloc(16000).toString('base64'), sample_rate: 16000,
        asr_config: { provider: 'openai_compat', api_key: short, app_id: '', extra: { model: 'whisper-1', baseUrl: `${echo.url}/v1`, protocol: 'transcriptions' } },
      },
    });
    assert.equal(r.ok, false);
    assert.ok(r.error.includes('密钥***无效') && r.error.includes('«***»') && r.error.includes('ключ***'), r.error);
    assert.deepEqual(leaks(r.error), [], r.error);
    assert.ok(r.error.includes('key -***- refused') && r.error.includes('***-invalid'), r.error);
    const long = await call(main, 'cloud_transcribe', {
      request: {
        audio_b64: Buffer.alloc(16000).toString('base64'), sample_rate: 16000,
        asr_config: { provider: 'openai_compat', api_key: encoded, app_id: '', extra: { model: 'whisper-1', baseUrl: `${echo.url}/v1`, protocol: 'transcriptions' } },
      },
    });
    assert.equal(long.ok, false);
    assert.ok(long.error.includes('key=***&x=1 refused'), long.error);
    assert.deepEqual(leaks(long.error), [], long.error);
    assert.deepEqual(leaks(await logText(app)), [], 'the log holds no piece of the key');
    const zip = await callOk(main, 'create_diagnostics_zip', {
      data: { description: `密钥${short}无效`, issueType: '', issueOccurrence: 'older', settings: {}, images: [] },
    });
    const texts = zipTexts(zip);
    for (const [name, text] of Object.entries(texts)) assert.deepEqual(leaks(text), [], name);
    const timeline = JSON.parse(texts['timeline.json']).map((e) => JSON.stringify(e));
    assert.ok(timeline.some((e) => e.includes('ключ***') && e.includes('-***-')), texts['timeline.json']);
    assert.ok(timeline.some((e) => e.includes('key=***&x=1')), texts['timeline.json']);
  });

  it('a password stored at each keystroke leaves the program\'s own lines whole, after a restart too', async () => {
    for (let n = 1; n <= password.length; n++) await callOk(main, 'store_set', { key: 'webdav.password', value: password.slice(0, n) });
    // What this run wrote: its own bridge line and a line that names the
    // year beside the password, read from the log and the report's timeline.
    const own = async (from) => {
      await callOk(main, 'append_debug_log', { payload: { kind: 'runtime', level: 'info', source: 'backup', message: `shelf of 2026: ${password}` } });
      const log = (await logText(app)).slice(from);
      assert.ok(log.includes('[shell] bridge: window main connected'), log);
      assert.ok(log.includes('[INFO] [backup] shelf of 2026: ***'), log);
      assert.ok(!log.includes(password), 'the password itself is removed');
      const { timeline } = await callOk(main, 'get_diagnostics_preview', { data: { settings: {}, issueOccurrence: 'older' } });
      const shown = JSON.stringify(timeline.slice(-6));
      assert.ok(timeline.some((e) => e.level === 'shell' && e.title === 'bridge: window main connected'), shown);
      assert.ok(timeline.some((e) => e.title === 'shelf of 2026: ***'), shown);
      assert.ok(!JSON.stringify(timeline).includes(password), shown);
    };
    await own(0);
    await main.close();
    await app.stop();
    const before = (await logText(app)).length;
    await start();
    await own(before);
  });
});
