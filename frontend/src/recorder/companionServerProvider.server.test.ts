// @vitest-environment node
// The server provider against the real companion server on 127.0.0.1 (its
// scripted recogniser, so each case can choose how the server behaves); the
// `ws` client stands in for the page's WebSocket.

import { spawn, type ChildProcess } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { CONNECTION_LOST_ERROR } from '../errors/errorCodes';
import { CompanionConnection, type SocketLike } from './companionConnection';
import { CompanionServerProvider } from './companionServerProvider';
import { setCleanupServices } from './cleanupSeam';
import type { FinalResult, RunStartOptions } from './types';

const SERVER_BIN = process.env.VOKRA_SERVER_BIN ?? resolve(import.meta.dirname, '../../../build/server/vokra-server');

interface Companion {
  port: number;
  child: ChildProcess;
  stop(): Promise<void>;
}

async function startCompanion(args: string[]): Promise<Companion> {
  if (!existsSync(SERVER_BIN)) throw new Error(`vokra-server not built at ${SERVER_BIN} (set VOKRA_SERVER_BIN)`);
  const dataDir = mkdtempSync(join(tmpdir(), 'vokra-provider-'));
  const child = spawn(SERVER_BIN, ['--listen', '127.0.0.1:0', '--recognizer', 'scripted', '--data-dir', dataDir, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr!.on('data', (chunk) => (stderr += chunk));
  const port = await new Promise<number>((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within 20 s: ${stderr}`)), 20_000);
    child.once('exit', (code) => reject(new Error(`vokra-server exited (${code}): ${stderr}`)));
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const match = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        resolvePort(Number(match[1]));
      }
    });
  });
  return {
    port,
    child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGKILL');
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

const running: Array<() => Promise<void> | void> = [];
afterEach(async () => {
  for (const stop of running.splice(0).reverse()) await stop();
});

/** A provider on a real socket, recording the binary frames it sends. */
function providerFor(port: number) {
  const frames: number[] = [];
  const connection = new CompanionConnection({
    url: () => `ws://127.0.0.1:${port}/ws/transcribe`,
    createSocket: (url) => {
      const socket = new WebSocket(url);
      const send = socket.send.bind(socket);
      socket.send = ((data: unknown) => {
        if (typeof data !== 'string') frames.push((data as Uint8Array).byteLength);
        send(data as string);
      }) as typeof socket.send;
      return socket as unknown as SocketLike;
    },
  });
  const provider = new CompanionServerProvider(connection);
  running.push(() => provider.disconnect());
  return { provider, frames };
}

function startOptions(runId: number): RunStartOptions {
  return {
    runId, operationId: `${runId}-x`, disableAi: true, aiMinDurationSec: 0, clientMeta: null, appContext: null,
    textContext: null, streamingDisplay: false,
    aiConfig: { workMode: 'server', aiEnabled: false, aiMinDurationSec: 0, serverAiSource: 'managed' },
  };
}

function within<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return Promise.race([promise, new Promise<T>((_, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms))]);
}

// 1,280 bytes: one 40 ms chunk of 16 kHz 16-bit audio.
const chunk = () => new Uint8Array(1280).fill(1);

describe('CompanionServerProvider against vokra-server', () => {
  it('sends audio in frames of 6,400 bytes, the rest before stop, and gets the final then done', async () => {
    const server = await startCompanion(['--script-text', 'go forward ten meters']);
    running.push(server.stop);
    const { provider, frames } = providerFor(server.port);
    const events: string[] = [];
    let final: FinalResult | null = null;
    const done = new Promise<void>((resolveDone) =>
      provider.connect({
        onFinal: (f) => {
          final = f;
          events.push('final');
        },
        onDone: () => {
          events.push('done');
          resolveDone();
        },
        onError: (m) => events.push(`error:${m}`),
      }).then(() => {
        provider.sendAudio(chunk()); // before the start: never reaches the server
        expect(provider.start(startOptions(1))).toBe(true);
        for (let i = 0; i < 12; i++) provider.sendAudio(chunk());
        expect(provider.stop({ pttHoldMs: 480.4 })).toBe(true);
      }),
    );
    await within(done, 10_000, 'done');
    expect(frames).toEqual([6400, 6400, 2560]);
    expect(events).toEqual(['final', 'done']);
    expect(final!.asrText).toBe('go forward ten meters');
    expect(final!.aiSource).toBe('none');
  });

  it('passes on a session that ends without a final as done alone', async () => {
    const server = await startCompanion(['--script-text', 'x', '--script-no-final']);
    running.push(server.stop);
    const { provider } = providerFor(server.port);
    const events: string[] = [];
    const done = new Promise<void>((resolveDone) => {
      void provider.connect({ onFinal: () => events.push('final'), onDone: () => (events.push('done'), resolveDone()) }).then(() => {
        provider.start(startOptions(2));
        for (let i = 0; i < 20; i++) provider.sendAudio(chunk());
        provider.stop({});
      });
    });
    await within(done, 10_000, 'done');
    expect(events).toEqual(['done']);
  });

  it('reports a server that goes away mid-run as a lost connection, once', async () => {
    const server = await startCompanion(['--script-text', 'x']);
    running.push(server.stop);
    const { provider } = providerFor(server.port);
    const errors: string[] = [];
    await within(provider.connect({ onError: (m) => errors.push(m) }), 10_000, 'connection');
    provider.start(startOptions(3));
    provider.sendAudio(chunk());
    const lost = new Promise<void>((r) => provider.connection.onStatus((s) => s === 'disconnected' && r()));
    server.child.kill('SIGKILL');
    await within(lost, 10_000, 'disconnect');
    expect(errors).toEqual([CONNECTION_LOST_ERROR]);
    expect(provider.stop({})).toBe(false);
  });

  it("keeps a final whose own clean-up is still running when the server then goes away", async () => {
    const server = await startCompanion(['--script-text', 'see you soon']);
    running.push(server.stop);
    running.push(() => setCleanupServices({ runCustomCleanup: null }));
    const { provider } = providerFor(server.port);
    const lost = new Promise<void>((r) => provider.connection.onStatus((s) => s === 'disconnected' && r()));
    // The user's own model answers only after the server is gone.
    setCleanupServices({
      runCustomCleanup: async (asrText) => {
        server.child.kill('SIGKILL');
        await lost;
        return { llmText: `${asrText}!`, aiSource: 'custom', aiStatus: 'applied' };
      },
    });
    const events: string[] = [];
    const done = new Promise<void>((resolveDone) => {
      void provider
        .connect({
          onFinal: (f) => events.push(`final:${f.llmText}`),
          onDone: () => (events.push('done'), resolveDone()),
          onError: (m) => (events.push(`error:${m}`), resolveDone()),
        })
        .then(() => {
          provider.start({ ...startOptions(5), aiConfig: { workMode: 'server', aiEnabled: true, aiMinDurationSec: 0, serverAiSource: 'custom' } });
          for (let i = 0; i < 20; i++) provider.sendAudio(chunk());
          provider.stop({});
        });
    });
    await within(done, 10_000, 'done');
    expect(events).toEqual(['final:see you soon!', 'done']);
  });

  // The clean-up model sees the text around the caret either way: a server
  // that reads text_context gets it as a field, an older one inside the prompt.
  it.each([
    { server: 'reads text_context', args: [], legacyBlock: false },
    { server: 'predates text_context', args: ['--script-no-text-context'], legacyBlock: true },
  ])('gives the model the text around the caret when the server $server', async ({ args, legacyBlock }) => {
    const model = await startFakeModel();
    running.push(model.stop);
    const server = await startCompanion(['--script-text', 'kind regards', '--llm-base-url', model.url, '--llm-model', 'm', ...args]);
    running.push(server.stop);
    const { provider } = providerFor(server.port);
    // The provider passes the connection's ready record on whole, capability included.
    let ready: Record<string, unknown> | null = null;
    // Dictation starts long after the connection is up, so "ready" has been read.
    const done = new Promise<void>((resolveDone) => {
      void provider.connect({
        onDone: () => resolveDone(),
        onReady: (info) => {
          ready = info;
          provider.start({
          ...startOptions(4),
          disableAi: false,
          systemPrompt: 'Tidy the dictation.',
          textContext: { source: 'uia', textBefore: 'Dear Ana, thanks & see you', selectedText: '', textAfter: '' },
          aiConfig: { workMode: 'server', aiEnabled: true, aiMinDurationSec: 0, serverAiSource: 'managed' },
          });
          for (let i = 0; i < 20; i++) provider.sendAudio(chunk());
          provider.stop({});
        },
      });
    });
    await within(done, 10_000, 'done');
    expect(ready!.textContext).toBe(!legacyBlock);
    expect(model.requests).toHaveLength(1);
    const messages = model.requests[0].messages as Array<{ role: string; content: string }>;
    const system = messages.find((m) => m.role === 'system')!.content;
    const user = messages.find((m) => m.role === 'user')!.content;
    expect(system.startsWith('Tidy the dictation.')).toBe(true);
    // The caret's text reaches the model exactly once, by one route or the other.
    expect(system.includes('Dear Ana')).toBe(legacyBlock);
    expect(user.includes('Dear Ana')).toBe(!legacyBlock);
    expect(system.includes('【旧版服务兼容数据开始】')).toBe(legacyBlock);
  });
});

/** An OpenAI-compatible endpoint on 127.0.0.1 that records what it is asked. */
async function startFakeModel() {
  const requests: Array<Record<string, unknown>> = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push(JSON.parse(body));
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'Kind regards.' } }] }));
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    stop: () => new Promise<void>((r) => server.close(() => r())),
  };
}
