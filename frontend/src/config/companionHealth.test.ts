// @vitest-environment node
// The one judge of a companion's health, against a small server on
// 127.0.0.1 giving each kind of health answer, and the try step's words for
// each verdict.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { classifyServerError } from '../errors/errorCodes';
import { tryHealth } from '../shell/onboarding';
import { canDictate, checkCompanionHealth, HEALTH_BODY_LIMIT, type HealthVerdict } from './companionHealth';
import { HEALTH_TIMEOUT_MS } from './timedFetch';

let server: Server;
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
};

beforeAll(async () => {
  server = createServer((req, res) => {
    const answer = ANSWERS[(req.url ?? '').replace(/\/healthz$/, '')];
    if (!answer) return; // frozen: accepts and never answers
    res.writeHead(answer[0], { 'content-type': answer[1] }).end(answer[2]);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

const brief = (v: HealthVerdict) => (v.kind === 'companion' ? [v.kind, v.asr, v.llm] : [v.kind, classifyServerError(v.failure, true).code]);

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
  ])('%s is judged %j; the try step says %s', async (path, expected, tryState) => {
    const verdict = await checkCompanionHealth(`${base}${path}/`);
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
      tryHealth({ kind: 'not-vokra', failure: 'x' }).key,
      tryHealth({ kind: 'unreachable', failure: 'x' }).key,
    ]).toEqual(['welcome.connected', 'serverAddress.asrNotReady', 'serverAddress.notVokra', 'welcome.notConnected']);
  });
});
