// The companion server called from real browser pages, as the client's pages
// call it: from another origin (their own loopback port), with CORS.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { launchBrowser } from '../e2e/harness.mjs';

const SERVER_BIN = process.env.VOKRA_SERVER_BIN;

/** A plain page server on 127.0.0.1; the hosts below all resolve to it in the browser. */
async function startPageServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>page</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function startCompanion(args) {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'vokra-server-browser-'));
  const child = spawn(SERVER_BIN, ['--listen', '127.0.0.1:0', '--recognizer', 'scripted', '--data-dir', dataDir, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within 20 s: ${stderr}`)), 20_000);
    child.once('exit', (code) => reject(new Error(`vokra-server exited (${code}): ${stderr}`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
  });
  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    await rm(dataDir, { recursive: true, force: true });
  }
  return { port, dataDir, stop };
}

/** Everything a page does with the server; each step answers what it saw or the error. */
function useServerFromPage(page, base) {
  return page.evaluate(async (base) => {
    const attempt = async (fn) => {
      try {
        return { ok: true, value: await fn() };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    };
    const out = {};
    out.health = await attempt(async () => (await fetch(`${base}/healthz`, { cache: 'no-store' })).json());
    out.hotwords = await attempt(async () => (await fetch(`${base}/api/hotwords`)).json());
    out.feedback = await attempt(async () => {
      const r = await fetch(`${base}/api/feedback`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ feedback_text: 'sent from a page' }),
      });
      return { status: r.status, body: await r.json() };
    });
    out.diagnostics = await attempt(async () => {
      const form = new FormData();
      // Over the 1 MiB that once cut uploads short.
      form.append('diagnostics', new Blob([new Uint8Array(2 * 1024 * 1024).fill(80)], { type: 'application/zip' }), 'diagnostics.zip');
      const r = await fetch(`${base}/api/diagnostics`, { method: 'POST', body: form });
      return { status: r.status, body: await r.json() };
    });
    out.oversized = await attempt(async () => {
      const form = new FormData();
      form.append('diagnostics', new Blob([new Uint8Array(40 * 1024 * 1024)], { type: 'application/zip' }), 'diagnostics.zip');
      const r = await fetch(`${base}/api/diagnostics`, { method: 'POST', body: form });
      return { status: r.status, body: await r.json() };
    });
    out.socket = await new Promise((resolve) => {
      const ws = new WebSocket(`${base.replace('http://', 'ws://')}/ws/transcribe`);
      const timer = setTimeout(() => resolve({ ok: false, error: 'no answer within 10 s' }), 10_000);
      ws.onmessage = (event) => {
        clearTimeout(timer);
        ws.close();
        resolve({ ok: true, value: JSON.parse(event.data) });
      };
      ws.onclose = (event) => {
        clearTimeout(timer);
        resolve({ ok: false, error: `closed ${event.code}` });
      };
    });
    return out;
  }, base);
}

describe('companion server from browser pages', () => {
  let pages;
  let companion;
  let browser;
  const origins = {};

  before(async () => {
    assert.ok(SERVER_BIN, 'VOKRA_SERVER_BIN names the vokra-server binary');
    pages = await startPageServer();
    origins.loopback = `http://127.0.0.1:${pages.port}`;
    origins.partner = `http://partner.test:${pages.port}`;
    origins.stranger = `http://stranger.test:${pages.port}`;
    companion = await startCompanion(['--allow-origin', origins.partner]);
    browser = await launchBrowser({
      args: ['--host-resolver-rules=MAP partner.test 127.0.0.1, MAP stranger.test 127.0.0.1'],
    });
  });

  after(async () => {
    await browser?.close();
    await companion?.stop();
    await pages?.close();
  });

  for (const which of ['loopback', 'partner']) {
    it(`serves every endpoint to a ${which} page on another port`, async () => {
      const page = await browser.context.newPage();
      await page.goto(`${origins[which]}/`);
      const seen = await useServerFromPage(page, `http://127.0.0.1:${companion.port}`);
      await page.close();
      assert.deepEqual(seen.health, { ok: true, value: { status: 'ok', asr: true, llm: false, asr_engine: 'scripted' } });
      assert.deepEqual(seen.hotwords, { ok: true, value: [] });
      assert.equal(seen.feedback.value?.status, 200, JSON.stringify(seen.feedback));
      assert.equal(seen.diagnostics.value?.status, 200, JSON.stringify(seen.diagnostics));
      assert.match(seen.diagnostics.value.body.ticket_id, /^D-/);
      assert.deepEqual(seen.oversized, { ok: true, value: { status: 413, body: {
        error: 'payload_too_large', message: "the request body exceeds this endpoint's limit" } } },
        'the page reads the refusal of a body over the limit');
      assert.equal(seen.socket.value?.type, 'ready', JSON.stringify(seen.socket));
    });
  }

  it('refuses a page of any other site, and stores nothing it sends', async () => {
    const before = await readdir(path.join(companion.dataDir, 'feedback')).catch(() => []);
    const page = await browser.context.newPage();
    await page.goto(`${origins.stranger}/`);
    const seen = await useServerFromPage(page, `http://127.0.0.1:${companion.port}`);
    await page.close();
    for (const step of ['health', 'hotwords', 'feedback', 'diagnostics', 'oversized', 'socket']) {
      assert.equal(seen[step].ok, false, `${step}: ${JSON.stringify(seen[step])}`);
    }
    const afterwards = await readdir(path.join(companion.dataDir, 'feedback')).catch(() => []);
    assert.deepEqual(afterwards, before);
  });
});
