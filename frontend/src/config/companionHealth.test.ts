// @vitest-environment node
// The one judge of a companion's health, against a small server on
// 127.0.0.1 giving each kind of health answer and answering or refusing the
// dictation socket, the try step's words for each verdict, and the views of
// the live connection drawn from the same verdicts.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { WebSocket as WsSocket, WebSocketServer } from 'ws';
import { classifyServerError } from '../errors/errorCodes';
import { tryHealth } from '../shell/onboarding';
import {
  canDictate, checkCompanionHealth, companionView, HEALTH_BODY_LIMIT, pressReason, probeSocket, type HealthVerdict, type ProbeSocket,
} from './companionHealth';
import { HEALTH_TIMEOUT_MS } from './timedFetch';

let server: Server;
// Upgraded connections are no longer the HTTP server's to close.
const upgraded = new Set<{ destroy(): void }>();
let base = '';
// path -> [status, content type, body]; a path not listed never answers.
const ANSWERS: Record<string, [number, string, string]> = {
  '/valid': [200, 'application/json', '{"status":"ok","asr":true,"llm":true,"asr_engine":"pocketsphinx"}'],
  '/html': [200, 'text/html', '<!doctype html><title>Router</title><p>Welcome</p>'],
  '/no-flags': [200, 'application/json', '{"status":"ok"}'],
  '/ok-only': [200, 'application/json', '{"ok":true}'],
  '/one-flag': [200, 'application/json', '{"asr":true}'],
  '/string-flags': [200, 'application/json', '{"asr":"true","llm":"true"}'],
  '/array': [200, 'application/json', '[true,true]'],
  '/null': [200, 'application/json', 'null'],
  '/bom': [200, 'application/json', '\r\n\uFEFF {"asr":true,"llm":true}'],
  '/bom-broken': [200, 'text/plain', '\uFEFF{"asr":true,"llm":'],
  '/no-asr': [200, 'application/json', '{"asr":false,"llm":true}'],
  '/no-cleanup': [200, 'application/json', '{"asr":true,"llm":false}'],
  '/neither': [200, 'application/json', '{"asr":false,"llm":false}'],
  '/huge': [200, 'application/json', `{"asr":true,"llm":true,"pad":"${'x'.repeat(HEALTH_BODY_LIMIT)}"}`],
  '/unavailable': [503, 'application/json', '{"asr":true,"llm":true}'],
  '/missing': [404, 'text/html', 'not found'],
  // Behind a proxy that passes plain requests but not the upgrade.
  '/proxied': [200, 'application/json', '{"asr":true,"llm":true}'],
  '/proxied-no-asr': [200, 'application/json', '{"asr":false,"llm":true}'],
  '/stalled': [200, 'application/json', '{"asr":true,"llm":true}'],
};
// How the socket's upgrade is met: refused as such a proxy does (the plain
// request reaches the server, which has no page there), or never answered.
const REFUSED = new Set(['/proxied', '/proxied-no-asr']);
const STALLED = new Set(['/stalled']);
const openWs = (url: string) => new WsSocket(url) as unknown as ProbeSocket;

beforeAll(async () => {
  server = createServer((req, res) => {
    const answer = ANSWERS[(req.url ?? '').replace(/\/healthz$/, '')];
    if (!answer) return; // frozen: accepts and never answers
    res.writeHead(answer[0], { 'content-type': answer[1] }).end(answer[2]);
  });
  const sockets = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    upgraded.add(socket);
    const path = (req.url ?? '').replace(/\/ws\/transcribe$/, '');
    if (STALLED.has(path)) return;
    if (REFUSED.has(path) || !ANSWERS[path]) {
      socket.end('HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: 21\r\n\r\n{"error":"not_found"}');
      return;
    }
    sockets.handleUpgrade(req, socket, head, (ws) => ws.send('{"type":"ready"}'));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(async () => {
  server.closeAllConnections();
  for (const socket of upgraded) socket.destroy();
  await new Promise((resolve) => server.close(resolve));
});

const brief = (v: HealthVerdict) => ('failure' in v ? [v.kind, classifyServerError(v.failure, true).code] : [v.kind, v.asr, v.llm]);

describe('judging a health answer', () => {
  it.each([
    ['/valid', ['companion', true, true], 'ok'],
    // A byte-order mark and white space before the JSON are no part of it.
    ['/bom', ['companion', true, true], 'ok'],
    ['/bom-broken', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/no-asr', ['companion', false, true], 'no-asr'],
    ['/no-cleanup', ['companion', true, false], 'ok'],
    ['/neither', ['companion', false, false], 'no-asr'],
    // Something else answers at the address: never a companion that can do everything.
    ['/html', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/no-flags', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/ok-only', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/one-flag', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/string-flags', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/array', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/null', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/huge', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    ['/unavailable', ['unreachable', 'server_internal'], 'down'],
    // A plain web server without /healthz answers 404: reachable, and no companion.
    ['/missing', ['not-vokra', 'server_not_vokra'], 'not-vokra'],
    // A companion that answers its health but whose dictation socket is refused cannot dictate.
    ['/proxied', ['no-socket', true, true], 'no-socket'],
    ['/proxied-no-asr', ['no-socket', false, true], 'no-socket'],
  ])('%s is judged %j; the try step says %s', async (path, expected, tryState) => {
    const verdict = await checkCompanionHealth(`${base}${path}/`, fetch, openWs);
    expect(brief(verdict)).toEqual(expected);
    expect(tryHealth(verdict).state).toBe(tryState);
    expect(canDictate(verdict)).toBe(tryState === 'ok');
  });

  it('a server that accepts and never answers is unreachable once the limit passes; a refused connection at once', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const pending = checkCompanionHealth(`${base}/frozen`);
      await vi.advanceTimersByTimeAsync(HEALTH_TIMEOUT_MS);
      const frozen = await pending;
      expect(brief(frozen)).toEqual(['unreachable', 'server_timeout']);
      expect(tryHealth(frozen)).toEqual({ state: 'down', key: 'welcome.notConnected' });
    } finally {
      vi.useRealTimers();
    }
    const refused = await checkCompanionHealth('http://127.0.0.1:9');
    expect(refused.kind).toBe('unreachable');
  });

  it('a dictation socket whose upgrade is never answered counts as refused once the limit passes', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const stalled = probeSocket(`${base.replace(/^http/, 'ws')}/stalled/ws/transcribe`, openWs);
      await vi.advanceTimersByTimeAsync(HEALTH_TIMEOUT_MS);
      expect(await stalled).toBe('refused');
    } finally {
      vi.useRealTimers();
    }
    expect(await probeSocket(`${base.replace(/^http/, 'ws')}/valid/ws/transcribe`, openWs)).toBe('opened');
  });

  it('a web server whose answer the browser hides (no CORS headers) is no Vokra service; nobody answering stays unreachable', async () => {
    // As a browser fails them: a request the page may not read fails like
    // one that reached nobody, and only a request without CORS tells them apart.
    const browserFetch = (answering: boolean) => (async (_input: RequestInfo | URL, init?: RequestInit) => {
      if (!answering || init?.mode !== 'no-cors') throw new TypeError('Failed to fetch');
      return new Response(null, { status: 200 });
    }) as typeof fetch;
    const hidden = await checkCompanionHealth(`${base}/html`, browserFetch(true));
    expect(brief(hidden)).toEqual(['not-vokra', 'server_not_vokra']);
    expect(tryHealth(hidden).state).toBe('not-vokra');
    const nobody = await checkCompanionHealth(`${base}/html`, browserFetch(false));
    expect(brief(nobody)).toEqual(['unreachable', 'server_unreachable']);
  });

  it('the try step names each verdict in the words the diagnostics status uses', () => {
    expect([
      tryHealth({ kind: 'companion', asr: true, llm: false }).key,
      tryHealth({ kind: 'companion', asr: false, llm: true }).key,
      tryHealth({ kind: 'no-socket', asr: true, llm: true }).key,
      tryHealth({ kind: 'not-vokra', failure: 'x' }).key,
      tryHealth({ kind: 'unreachable', failure: 'x' }).key,
    ]).toEqual(['welcome.connected', 'serverAddress.asrNotReady', 'serverAddress.socketRefused', 'serverAddress.notVokra', 'welcome.notConnected']);
  });
});

describe('the live connection, judged with the last verdict', () => {
  const companion = (asr: boolean): HealthVerdict => ({ kind: 'companion', asr, llm: true });
  it.each([
    ['connected', null, 'ok', 'success', 'connection.connected'],
    ['connected', companion(true), 'ok', 'success', 'connection.connected'],
    // The socket opens, and the server said its recogniser is not ready: not green.
    ['connected', companion(false), 'no-asr', 'warning', 'connection.asrNotReady'],
    // A verdict of refusal older than the socket that opened since holds no more.
    ['connected', { kind: 'no-socket', asr: true, llm: true }, 'ok', 'success', 'connection.connected'],
    ['connecting', { kind: 'no-socket', asr: true, llm: true }, 'connecting', 'warning', 'connection.connecting'],
    ['error', { kind: 'no-socket', asr: true, llm: true }, 'no-socket', 'destructive', 'connection.socketRefused'],
    ['disconnected', { kind: 'no-socket', asr: false, llm: true }, 'no-socket', 'destructive', 'connection.socketRefused'],
    ['disconnected', { kind: 'not-vokra', failure: 'x' }, 'not-vokra', 'destructive', 'connection.notVokra'],
    ['disconnected', { kind: 'unreachable', failure: 'x' }, 'disconnected', 'muted', 'connection.disconnected'],
    ['error', companion(true), 'error', 'destructive', 'connection.error'],
    ['disconnected', null, 'disconnected', 'muted', 'connection.disconnected'],
  ] as const)('%s with %j is %s', (status, verdict, state, tone, label) => {
    const view = companionView(status, verdict as HealthVerdict | null);
    expect([view.state, view.tone, view.label]).toEqual([state, tone, label]);
  });

  it('a press that cannot start names the same reason as the views', () => {
    expect([
      companionView('disconnected', { kind: 'no-socket', asr: true, llm: true }).press,
      companionView('disconnected', { kind: 'not-vokra', failure: 'x' }).press,
      companionView('error', { kind: 'unreachable', failure: 'x' }).press,
      // A socket trying again in between changes nothing in what is known.
      pressReason('connecting', { kind: 'no-socket', asr: true, llm: true }),
    ]).toEqual(['recorder.serverSocketRefused', 'recorder.serverNotVokra', 'recorder.serverDisconnected', 'recorder.serverSocketRefused']);
  });
});
