// Model download end to end: the voice-engine page's local model card in
// headless Chromium downloads catalogue models from a fake model hub on
// 127.0.0.1 (byte ranges, a strong ETag, If-Match, a paced body), shows the
// progress to "completed", lists and selects the model; a second download of
// the same model is refused as busy; a download whose program was killed
// half-way resumes from its chunk files in the next run.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';
import { cp, mkdtemp, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { call, callOk, heard, launchBrowser, openPage, recordEvents, startVokra, until } from './harness.mjs';

const MIB = 1024 * 1024;
const REPO = '/dorvel/vokra-asr-gguf/resolve/main/';
// Catalogue files the hub serves in place of the published ones: 20 MiB
// and more, so each takes the parallel path in four chunks.
const FILES = {
  'Fun-ASR-Nano-2512-Q8_0.gguf': randomBytes(20 * MIB),
  'SenseVoiceSmall-Q8_0.gguf': randomBytes(20 * MIB),
  'Qwen3-ASR-1.7B-Q5_K_M.gguf': randomBytes(40 * MIB),
};
const FUNASR = 'funasr-nano-2512-gguf';
const SENSEVOICE = 'sensevoice-small-gguf';
const QWEN = 'qwen3-asr-1.7b-gguf';

/** The hub: `pace` ms between 256 KiB pieces of every body; every request is logged. */
function startHub() {
  const hub = { pace: 0, log: [], sockets: new Set() };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(req.url.slice(req.url.lastIndexOf('/') + 1));
    const body = FILES[name];
    hub.log.push({ url: req.url, range: req.headers.range ?? null, ifMatch: req.headers['if-match'] ?? null });
    if (!req.url.includes(REPO) || !body) {
      res.writeHead(404, { 'Content-Type': 'text/html' }).end('<html>not found</html>');
      return;
    }
    const etag = `"${createHash('sha256').update(body).digest('hex').slice(0, 16)}"`;
    if (req.headers['if-match'] && req.headers['if-match'] !== etag) {
      res.writeHead(412).end();
      return;
    }
    let first = 0;
    let last = body.length - 1;
    let status = 200;
    const headers = { ETag: etag, 'Accept-Ranges': 'bytes', 'Content-Type': 'application/octet-stream' };
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    if (m) {
      first = Number(m[1]);
      if (m[2]) last = Math.min(Number(m[2]), body.length - 1);
      status = 206;
      headers['Content-Range'] = `bytes ${first}-${last}/${body.length}`;
    }
    headers['Content-Length'] = String(last - first + 1);
    res.writeHead(status, headers);
    const slice = body.subarray(first, last + 1);
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      if (at >= slice.length) return res.end();
      const piece = slice.subarray(at, at + 256 * 1024);
      at += piece.length;
      res.write(piece);
      setTimeout(next, hub.pace);
    };
    next();
  });
  server.on('connection', (socket) => {
    hub.sockets.add(socket);
    socket.on('close', () => hub.sockets.delete(socket));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      hub.base = `http://127.0.0.1:${server.address().port}`;
      hub.close = () =>
        new Promise((done) => {
          for (const s of hub.sockets) s.destroy();
          server.close(done);
        });
      resolve(hub);
    }),
  );
}

describe('model download from the local model card', () => {
  let dir;
  let hub;
  let env;
  let browser;
  let app;
  let main;

  async function start() {
    app = await startVokra(['--platform=sim'], env);
    main = await openPage(browser, app.windows.get('main'));
    await callOk(main, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await callOk(main, 'store_set', { key: 'workMode', value: 'local' });
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await recordEvents(main, ['model-download-progress']);
    await main.evaluate(() => {
      window.location.hash = '#/voice-engine';
    });
    await main.getByTestId('local-model-card').waitFor({ timeout: 10_000 });
  }
  const models = () => path.join(app.home, '.local', 'share', 'com.vokra.app', 'models');
  const row = (id) => main.getByTestId(`model-${id}`);
  const progress = async (id) => ((await heard(main, 'model-download-progress')) ?? []).filter((p) => p.model_id === id);

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-download-'));
    hub = await startHub();
    const checks = path.join(dir, 'checks');
    await writeFile(
      checks,
      Object.entries(FILES)
        .map(([name, body]) => `${createHash('sha256').update(body).digest('hex')} ${body.length} ${name}\n`)
        .join(''),
    );
    env = { VOKRA_MODEL_HUB_BASE: hub.base, VOKRA_MODEL_MIRROR_BASE: `${hub.base}/mirror`, VOKRA_MODEL_FILE_CHECKS: checks };
    browser = await launchBrowser();
    await start();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await hub?.close();
    await rm(dir, { recursive: true, force: true });
  });

  it('downloads a model with its progress shown, then lists and selects it', async () => {
    hub.pace = 40;
    await row(FUNASR).getByTestId('model-download').click();
    const line = row(FUNASR).getByTestId('model-progress-line');
    await line.waitFor({ timeout: 10_000 });
    assert.match(await line.textContent(), /Fun-ASR-Nano-2512-Q8_0\.gguf — \d+\.\d%/);
    await row(FUNASR).getByTestId('model-progress-done').waitFor({ timeout: 60_000 });
    assert.match(await row(FUNASR).getByTestId('model-progress-done').textContent(), /100\.0%/);
    const events = await progress(FUNASR);
    assert.ok(events.some((p) => p.status === 'downloading' && p.percent > 0 && p.percent < 100), 'progress on the way');
    assert.equal(events.at(-1).status, 'completed');
    await row(FUNASR).getByTestId('model-downloaded').waitFor({ timeout: 10_000 });
    await until(async () => (await callOk(main, 'store_get', { key: 'localAsr.modelId' })) === FUNASR, 'the model selected', 10_000);
    await main.getByTestId('current-model').waitFor();
    assert.match(await main.getByTestId('current-model').textContent(), /Fun-ASR Nano/);
    const file = await readFile(path.join(models(), FUNASR, 'Fun-ASR-Nano-2512-Q8_0.gguf'));
    assert.ok(file.equals(FILES['Fun-ASR-Nano-2512-Q8_0.gguf']));
    assert.deepEqual((await readdir(path.join(models(), FUNASR))).sort(), ['Fun-ASR-Nano-2512-Q8_0.gguf', 'meta.json']);
    const chunks = hub.log.filter((r) => r.url.endsWith('Fun-ASR-Nano-2512-Q8_0.gguf') && r.range !== 'bytes=0-0');
    assert.equal(chunks.length, 4, JSON.stringify(chunks));
    assert.ok(chunks.every((r) => r.ifMatch !== null));
  });

  it('refuses a second download of a model that is downloading', async () => {
    hub.pace = 60;
    await row(SENSEVOICE).getByTestId('model-download').click();
    await row(SENSEVOICE).getByTestId('model-progress-line').waitFor({ timeout: 10_000 });
    const second = await call(main, 'download_model', { modelId: SENSEVOICE, source: 'HuggingFace' });
    assert.deepEqual(second, {
      ok: false,
      error: 'vokra_error:download_busy:The model is already being downloaded or the model directory is being changed',
    });
    // Nor may the models folder move under a running download.
    const before = await callOk(main, 'get_models_dir', {});
    const move = await call(main, 'set_models_dir', { dir: path.join(dir, 'elsewhere'), moveExisting: true });
    assert.deepEqual(move, {
      ok: false,
      error: 'vokra_error:download_busy:Wait for active model downloads to finish before changing the model directory',
    });
    assert.deepEqual(await callOk(main, 'get_models_dir', {}), before);
    await row(SENSEVOICE).getByTestId('model-downloaded').waitFor({ timeout: 60_000 });
  });

  it('keeps the model loaded as chosen in the advanced settings', async () => {
    // The advanced section opens collapsed, its header naming what it holds.
    assert.equal(await main.getByTestId('local-advanced').getAttribute('open'), null);
    assert.match(await main.getByTestId('local-advanced-toggle').textContent(), /Recognition language · Compute backend · Keeping the model loaded · Storage location|识别语言 · 计算后端 · 模型常驻 · 存储位置/);
    await main.getByTestId('local-advanced-toggle').click();
    await main.getByTestId('local-unload').getByRole('radio').nth(3).click();
    assert.match(await main.getByTestId('unload-now').textContent(), /1 hour|1 小时/);
    await until(async () => (await callOk(main, 'store_get', { key: 'localAsr.unloadIdleMinutes' })) === 60, 'the stored minutes');
  });

  it('gives the manual download links of the chosen source to copy', async () => {
    await main.getByText(/See how to download manually|查看如何手动下载/).click();
    const guide = main.getByTestId('manual-download-guide');
    await guide.waitFor();
    await guide.getByTestId('copy-link').first().click();
    const url = `${hub.base}/mirror${REPO}Parakeet`;
    await until(async () => ((await callOk(main, 'sim:clipboard')).text ?? '').startsWith(url.replace('Parakeet', '')), 'the link copied');
    assert.match((await callOk(main, 'sim:clipboard')).text, /\/resolve\/main\/parakeet-unified-en-0\.6b-Q4_K_M\.gguf$/);
    await main.keyboard.press('Escape');
    await guide.waitFor({ state: 'detached' });
  });

  it('resumes a download killed half-way from its chunk files', async () => {
    hub.pace = 100;
    await main.getByTestId('more-models').count(); // the featured list holds it already
    await row(QWEN).getByTestId('model-download').click();
    const folder = path.join(models(), QWEN);
    const chunk0 = path.join(folder, 'Qwen3-ASR-1.7B-Q5_K_M.gguf.par.part.chunk-0');
    await until(async () => (await stat(chunk0).catch(() => ({ size: 0 }))).size >= 2 * MIB, 'half a chunk', 30_000);
    app.child.kill('SIGKILL');
    await app.exited;
    const kept = path.join(dir, 'kept');
    await cp(folder, kept, { recursive: true });
    const held = [];
    for (let i = 0; i < 4; i++) held.push((await stat(path.join(kept, `Qwen3-ASR-1.7B-Q5_K_M.gguf.par.part.chunk-${i}`))).size);
    assert.ok(held.every((n) => n > 0 && n < 10 * MIB), `chunks part-way: ${held}`);
    await app.stop();

    await start();
    await cp(kept, path.join(models(), QWEN), { recursive: true });
    hub.log.length = 0;
    hub.pace = 0;
    await main.getByTestId(`model-${QWEN}`).getByTestId('model-download').click();
    await row(QWEN).getByTestId('model-downloaded').waitFor({ timeout: 60_000 });
    const ranges = hub.log.filter((r) => r.range !== 'bytes=0-0').map((r) => r.range).sort();
    const want = held.map((n, i) => `bytes=${i * 10 * MIB + n}-${(i + 1) * 10 * MIB - 1}`).sort();
    assert.deepEqual(ranges, want);
    const file = await readFile(path.join(models(), QWEN, 'Qwen3-ASR-1.7B-Q5_K_M.gguf'));
    assert.ok(file.equals(FILES['Qwen3-ASR-1.7B-Q5_K_M.gguf']));
  });
});
