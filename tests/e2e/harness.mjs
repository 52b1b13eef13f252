// Starts the real program and a headless Chromium for the end-to-end tests.
// Every process started here is stopped by the test that started it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { constants as fsConstants, readdirSync, readFileSync } from 'node:fs';
import { access, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const ROOT = path.resolve(import.meta.dirname, '../..');
// The test tools are the front end's dev dependencies.
const requireFromFrontend = createRequire(path.join(ROOT, 'frontend', 'package.json'));
export const { chromium } = requireFromFrontend('playwright-core');
export const WebSocket = requireFromFrontend('ws');

export const VOKRA_BIN = process.env.VOKRA_BIN || path.join(ROOT, 'build', 'src', 'main', 'vokra');
export const CHROMIUM = process.env.VOKRA_CHROMIUM || '/usr/bin/chromium';

const START_TIMEOUT_MS = 20_000;

/** The folders a program run on `home` uses. */
export function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    TMPDIR: path.join(home, 'tmp'),
  };
}

/**
 * The folder where a test leaves its screenshots and files to look at
 * afterwards: `build/<where...>` when this user may write there, else a new
 * one in the temp folder (the suite run by a user who does not own the
 * build tree).
 */
export async function outputDir(...where) {
  const kept = path.join(ROOT, 'build', ...where);
  try {
    await mkdir(kept, { recursive: true });
    await access(kept, fsConstants.W_OK);
    return kept;
  } catch {
    return mkdtemp(path.join(os.tmpdir(), `vokra-${where.join('-')}-`));
  }
}

/** A private home for one program run, so tests never share a database or a lock. */
async function makeHome(existing) {
  const home = existing ?? await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-'));
  const env = homeEnv(home);
  for (const dir of Object.values(env)) await mkdir(dir, { recursive: true, mode: 0o700 });
  return { home, env };
}

/**
 * Starts `vokra --port=0 --print-window-lines` and waits for its `window main <address>` line.
 * `extraEnv` adds to or overrides the environment (the locale, say).
 * `options.bin` names another build of the program; `options.home` starts it on the data of an earlier run (a restart), which
 * stop() then leaves in place for the test to remove.
 * Answers { windows: Map<label, address>, port, origin, waitForWindow, stop, output, logFile }.
 */
export async function startVokra(extraArgs = [], extraEnv = {}, options = {}) {
  const { home, env } = await makeHome(options.home);
  const child = spawn(options.bin ?? VOKRA_BIN, ['--port=0', '--print-window-lines', ...extraArgs], {
    // Headless unless a test asks for the browser: a desktop's DISPLAY must not open windows.
    env: { ...process.env, VOKRA_WEBVIEW: 'headless', ...extraEnv, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (chunk) => {
    output += chunk;
  });
  const windows = new Map();
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    output += line + '\n';
    const match = /^window (\S+) (\S+)$/.exec(line.trim());
    if (!match) return;
    windows.set(match[1], match[2]);
    for (const waiter of waiters.splice(0)) waiter();
  });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    // A binary that cannot be started never exits; count that as exiting at once.
    child.once('error', (error) => {
      output += `${error}\n`;
      resolve({ code: null, signal: null });
    });
  });

  function waitForWindow(label, timeoutMs = START_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (windows.has(label)) {
          clearTimeout(timer);
          resolve(windows.get(label));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => reject(new Error(`no "window ${label}" line within ${timeoutMs} ms; output:\n${output.slice(-2000)}`)), timeoutMs);
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`vokra exited (code ${code}, signal ${signal}) before "window ${label}"; output:\n${output.slice(-2000)}`));
      });
      if (!check()) waiters.push(function again() {
        if (!check()) waiters.push(again);
      });
    });
  }

  async function stop() {
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    if (!options.home) await rm(home, { recursive: true, force: true });
  }

  try {
    const main = await waitForWindow('main');
    const url = new URL(main);
    const logFile = path.join(env.XDG_DATA_HOME, 'com.vokra.app', 'logs', 'vokra.log');
    return { child, home, windows, port: Number(url.port), origin: url.origin, waitForWindow, stop, exited, output: () => output, logFile };
  } catch (error) {
    await stop();
    throw error;
  }
}

/**
 * A loopback port where nothing listens for as long as this process runs:
 * a socket is bound to it and never listens, so a connection is refused and
 * no other program's server (another suite's beside this one) can take it.
 */
export async function closedPort() {
  const holder = spawn(
    'python3',
    ['-c', "import socket,sys\ns=socket.socket()\ns.bind(('127.0.0.1',0))\nprint(s.getsockname()[1],flush=True)\nsys.stdin.read()"],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: holder.stdout }).once('line', resolve);
    holder.once('exit', (code) => reject(new Error(`the port holder ended (${code})`)));
  });
  // Its input ends with this process, and so does the holder.
  holder.unref();
  holder.stdin.unref();
  holder.stdout.unref();
  return Number(port);
}

/** A loopback port where nothing listened a moment ago. */
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The pages' built-in companion address is where `make run` starts the
// server: a browser of the tests reaches a silent port of its own in its
// place, so a server running there on this machine changes no test. Tests
// that serve that address themselves route it in the page, before this.
const DEFAULT_COMPANION = '127.0.0.1:8787';

/**
 * Debian's Chromium, headless, with a fresh profile of its own; `args` are
 * added to its command line.
 */
export async function launchBrowser({ args = [] } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'vokra-chromium-'));
  const silent = await closedPort();
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${DEFAULT_COMPANION} 127.0.0.1:${silent}`,
      ...args,
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => undefined);
      await rm(profile, { recursive: true, force: true });
    },
  };
}

const COMPANION_SOCKET = /\/ws\/transcribe\b/;
// Update checks and the Home notice ask the companion server too; whatever
// answers at its address (nothing, or a server without them) is no page fault.
const COMPANION_READS = /\/api\/(notice|desktop-updates\/)/;

/** Opens a window's page and waits until its bridge is there; `page.errors` collects console errors. */
// The overlay page of a running session, once its stage is drawn.
export async function openOverlayPage(session) {
  const overlay = await openPage(session.browser, await session.app.waitForWindow('overlay', 10000));
  await overlay.waitForFunction(() => document.querySelector('.overlay-stage') !== null, null, { timeout: 5000 });
  return overlay;
}

export async function openPage(browser, address) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('console', (message) => {
    // The recorder keeps reaching for the companion server, which most tests do not start.
    if (message.type() === 'error' && !COMPANION_SOCKET.test(message.text()) && !COMPANION_READS.test(message.location()?.url ?? '')) {
      page.errors.push(message.text());
    }
  });
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await page.goto(address);
  await page.waitForFunction(() => window.__VOKRA__ !== undefined);
  return page;
}

/**
 * Starts the program on a simulated desktop and opens its main page in a
 * browser of its own; `initScript` runs in the page before the page's scripts,
 * `env` is added to the program's environment.
 * Answers { app, browser, main, stop }.
 */
export async function startSimSession({ initScript, env = {}, args = [] } = {}) {
  const app = await startVokra(['--platform=sim', ...args], env);
  let browser;
  try {
    browser = await launchBrowser();
    if (initScript) await browser.context.addInitScript(initScript);
    const main = await openPage(browser, app.windows.get('main'));
    return {
      app,
      browser,
      main,
      async stop() {
        await browser.close();
        await app.stop();
      },
    };
  } catch (error) {
    await browser?.close();
    await app.stop();
    throw error;
  }
}

/** Starts recording each event's payloads in `window.__heard[event]`, forgetting earlier ones. */
export async function recordEvents(page, events) {
  await page.evaluate(async (events) => {
    window.__heard = {};
    for (const event of events) {
      window.__heard[event] = [];
      await window.__VOKRA__.listen(event, (payload) => window.__heard[event].push(payload));
    }
  }, events);
}

/** What a page has recorded of an event in `window.__heard[event]`. */
export const heard = (page, event) => page.evaluate((event) => window.__heard[event], event);

// How long a wait for something that normally takes a moment may last
// before it counts as a failure: long enough for a machine beside sixteen
// busy processes.
const EVENT_TIMEOUT_MS = 20_000;

/** Waits until a page has recorded `count` of an event. */
export const waitHeard = (page, event, count) =>
  page.waitForFunction(([event, count]) => window.__heard[event].length >= count, [event, count], { timeout: EVENT_TIMEOUT_MS });

/** Runs a bridge call inside a page; a rejection comes back as { ok: false, error }, bytes as { bytes: [...] }. */
export function call(page, cmd, args) {
  return page.evaluate(async ([cmd, args]) => {
    try {
      const value = await window.__VOKRA__.invoke(cmd, args);
      return { ok: true, value: value instanceof Uint8Array ? { bytes: [...value] } : value };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  }, [cmd, args ?? {}]);
}

/** The value of a call that must succeed; a refusal fails the test with its error. */
export async function callOk(page, cmd, args) {
  const r = await call(page, cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value;
}

/** The program's log file as it stands ('' before the first line). */
/** Stores each setting through the page's bridge, in order. */
export async function storeSettings(page, settings) {
  for (const [key, value] of Object.entries(settings)) await callOk(page, 'store_set', { key, value });
}

/** Reloads the page at the route `hash` and waits for the first `ready` element. */
export async function openAt(page, hash, ready, timeoutMs = 15_000) {
  await page.evaluate((h) => (window.location.hash = h), hash);
  await page.reload();
  await page.locator(ready).first().waitFor({ timeout: timeoutMs });
}

export const logText = (app) => readFile(app.logFile, 'utf8').catch(() => '');

/** The live members of process group `group` (a browser and its helpers): [{ pid, cmdline }]. */
export function processGroup(group) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(pgrp) !== group || state === 'Z') continue;
      out.push({ pid: Number(name), cmdline: readFileSync(`/proc/${name}/cmdline`, 'utf8') });
    } catch {
      // Gone while we looked.
    }
  }
  return out;
}

/** Label and token of a window address. */
export function credentialsOf(address) {
  const fragment = new URLSearchParams(new URL(address).hash.slice(1));
  return { label: fragment.get('label'), token: fragment.get('token') };
}

/**
 * Tries a WebSocket upgrade with the given headers; answers the HTTP status of
 * a refusal, or 101 with the open socket.
 */
export function tryUpgrade(port, { label, token, origin, host } = {}) {
  const query = new URLSearchParams({ label, token });
  const headers = host ? { Host: host } : {};
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/bridge?${query}`, { origin, headers });
    socket.once('open', () => resolve({ status: 101, socket }));
    socket.once('unexpected-response', (_req, res) => {
      res.resume();
      resolve({ status: res.statusCode });
      socket.terminate();
    });
    socket.once('error', (error) => {
      if (socket.readyState !== WebSocket.CLOSED) reject(error);
    });
  });
}

/** Sends one frame and waits for the next text frame. */
export function nextMessage(socket, timeoutMs = EVENT_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer from the bridge')), timeoutMs);
    socket.once('message', (data, isBinary) => {
      clearTimeout(timer);
      resolve(isBinary ? data : JSON.parse(data.toString()));
    });
  });
}

/** How the program ended, or `still running …` when it has not within `timeoutMs`. */
export async function exitWithin(app, timeoutMs, after) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, timeoutMs, `still running ${timeoutMs} ms after ${after}`)));
  try {
    return await Promise.race([app.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

/** Polls `check` until it answers something truthy, and answers that; fails after `timeoutMs`. */
export async function until(check, what, timeoutMs = EVENT_TIMEOUT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * The history record of the dictation begun at `since` (a Date.now() taken
 * before its key press) once it is stored and passes `test`. A dictation
 * pastes before its record is stored: right after a paste the newest record
 * may still be the dictation before it, so the record is told by its own time.
 */
export function dictationRecord(page, since, { test = () => true, what = 'the dictation in history', timeoutMs = 30_000 } = {}) {
  assert.equal(typeof since, 'number', 'the time the dictation began');
  return until(async () => {
    const records = await callOk(page, 'history_list', { query: { limit: 20 } });
    return records.find((r) => typeof r.timestamp === 'number' && r.timestamp >= since && test(r));
  }, what, timeoutMs);
}

/**
 * Holds the write lock of the SQLite database `file` from a process of its
 * own, as a second program or a backup tool would; answers once it is held.
 * `release()` lets go and waits for the holder to end.
 */
export async function holdDatabase(file) {
  const holder = spawn(
    'python3',
    ['-c', "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1],isolation_level=None)\nc.execute('BEGIN IMMEDIATE')\nprint('held',flush=True)\nsys.stdin.read()\nc.execute('ROLLBACK')", file],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  let stderr = '';
  holder.stderr.on('data', (chunk) => (stderr += chunk));
  const ended = new Promise((resolve) => holder.once('exit', resolve));
  await new Promise((resolve, reject) => {
    readline.createInterface({ input: holder.stdout }).once('line', resolve);
    ended.then((code) => reject(new Error(`the database holder ended (${code}): ${stderr}`)));
  });
  return {
    async release() {
      holder.stdin.end();
      await ended;
    },
  };
}

/**
 * A page's console errors, less the dictation client's tries to reach a
 * companion server that the test did not start.
 */
export const pageErrors = (page) =>
  page.errors.filter((e) => !/\/ws\/transcribe|\/healthz|\[websocket\]|ERR_CONNECTION_REFUSED/.test(e));

/** A bridge client for the main window, as a page would use it: `call` answers { ok, value } or { ok: false, error }. */
export async function bridgeClient(app) {
  const { socket } = await tryUpgrade(app.port, { ...credentialsOf(app.windows.get('main')), origin: `http://127.0.0.1:${app.port}` });
  assert.ok(socket, 'the bridge accepts the main window');
  let nextId = 1;
  const pending = new Map();
  socket.on('message', (data, isBinary) => {
    if (isBinary) {
      const id = data.readUInt32LE(0);
      pending.get(id)?.({ ok: true, value: data.subarray(4) });
      pending.delete(id);
      return;
    }
    const message = JSON.parse(data.toString());
    if (message.t !== 'result' || !pending.has(message.id)) return;
    pending.get(message.id)(message);
    pending.delete(message.id);
  });
  const settle = (id, frame) =>
    new Promise((resolve, reject) => {
      pending.set(id, resolve);
      // Resolves once the frame has left, so a caller may block on the file system right after.
      socket.send(frame, (error) => (error ? reject(error) : undefined));
    });
  return {
    /** Sends the call; `sent` settles when the frame is out, `answer` with the result. */
    start(cmd, args = {}) {
      const id = nextId++;
      let markSent;
      const sent = new Promise((resolve) => (markSent = resolve));
      const answer = new Promise((resolve) => pending.set(id, resolve));
      socket.send(JSON.stringify({ t: 'invoke', id, cmd, args }), () => markSent());
      return { sent, answer };
    },
    async call(cmd, args = {}) {
      const id = nextId++;
      return settle(id, JSON.stringify({ t: 'invoke', id, cmd, args }));
    },
    async callOk(cmd, args = {}) {
      const r = await this.call(cmd, args);
      if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
      return r.value;
    },
    /** A `_raw` call: id, command name, then the framed body (header JSON, bytes). */
    startRaw(cmd, header, bytes) {
      const id = nextId++;
      const name = Buffer.from(cmd);
      const head = Buffer.from(JSON.stringify(header));
      const prefix = Buffer.alloc(12);
      prefix.writeUInt32LE(id, 0);
      prefix.writeUInt32LE(name.length, 4);
      const headLength = Buffer.alloc(4);
      headLength.writeUInt32LE(head.length, 0);
      let markSent;
      const sent = new Promise((resolve) => (markSent = resolve));
      const answer = new Promise((resolve) => pending.set(id, resolve));
      socket.send(Buffer.concat([prefix.subarray(0, 8), name, headLength, head, bytes]), () => markSent());
      return { sent, answer };
    },
    close: () => socket.terminate(),
  };
}
