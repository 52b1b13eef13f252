// A flood of WebSockets that never say a word, from another process, against
// the real companion server held to a desktop login's 1024 open files: the
// program's own socket stays open when the flood comes in the first seconds
// after it connects, after the server restarts and it reconnects, and after
// its page opens a socket into a server the flood already fills. A press
// after each flood records.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { pastedField, sayOnce, startCompanion, startDictationSession } from './companion.mjs';
import { callOk, until } from './harness.mjs';

const OPEN_FILES = 1024;
const FLOOD = 1100; // more sockets than the server keeps open under 1024 files

/**
 * WebSockets to /ws/transcribe that never send a frame, opened in batches
 * that each settle (upgraded or closed) before the next; `closed` counts
 * those the server has ended.
 */
async function silentFlood(port, count) {
  const flood = { sockets: [], closed: 0 };
  const upgrade =
    `GET /ws/transcribe HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';
  for (let at = 0; at < count; at += 100) {
    const batch = Array.from({ length: Math.min(100, count - at) }, () => new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => socket.write(upgrade));
      flood.sockets.push(socket);
      let head = '';
      socket.on('data', (data) => {
        head += data.toString('latin1');
        if (head.includes('\r\n\r\n')) resolve();
      });
      socket.on('error', () => undefined);
      socket.on('close', () => {
        flood.closed += 1;
        resolve();
      });
    }));
    await Promise.all(batch);
  }
  return flood;
}

describe('a flood of silent sockets under the login\'s open-file limit', () => {
  let session;
  const floods = [];
  const count = (text) => session.log.filter((line) => line.includes(text)).length;
  const tail = () => session.log.slice(-40).join('\n');

  before(async () => {
    session = await startDictationSession({}, { companionOptions: { openFiles: OPEN_FILES } });
  });
  after(async () => {
    for (const flood of floods) for (const socket of flood.sockets) socket.destroy();
    await session?.stop();
  });

  /** Floods the server; the flood has filled it once the server has closed one of its sockets. */
  async function flood(size = FLOOD) {
    const made = await silentFlood(session.server.port, size);
    floods.push(made);
    await until(() => made.closed > 0, 'the server to close a socket of the flood to make room');
  }

  /** A press records: its text is pasted and kept in history with no failure. */
  async function pressRecords() {
    const { main } = session;
    const history = () => callOk(main, 'history_list', { query: {} });
    const opened = await callOk(main, 'sim:open_app', { kind: 'edit' });
    const before = (await history()).length;
    await sayOnce(session);
    const field = await pastedField(session, opened.hwnd);
    const [record] = await until(async () => {
      const list = await history();
      return list.length > before && list;
    }, 'the run in history', 30_000);
    assert.equal(record.llmText, field.text);
    assert.ok(!record.failReasonCode, `failed: ${record.failReasonCode}\n${tail()}`);
  }

  it('in the first seconds after the program connects, the program keeps its socket and a press records', async () => {
    const closes = count('[websocket] Connection closed');
    await flood();
    await pressRecords();
    assert.equal(count('[websocket] Connection closed'), closes, tail());
  });

  it('after the server restarts and the program reconnects, likewise', async () => {
    const reconnects = count('[websocket] Reconnected on attempt');
    const closes = count('[websocket] Connection closed');
    const { port } = session.server;
    await session.server.stop();
    await until(() => count('[websocket] Connection closed') > closes, 'the page to see the server go');
    session.server = await startCompanion(port, [], { openFiles: OPEN_FILES });
    await until(() => count('[websocket] Reconnected on attempt') > reconnects, 'the program to reconnect', 60_000);
    const reconnected = count('[websocket] Connection closed');
    await flood();
    await pressRecords();
    assert.equal(count('[websocket] Connection closed'), reconnected, tail());
  });

  it('a page that opens its socket into a server the flood fills says so at once and keeps it through the next wave', async () => {
    await flood();
    const from = session.log.length;
    await session.main.reload();
    await session.main.waitForFunction(() => window.__VOKRA__ !== undefined);
    const since = () => session.log.slice(from);
    const opened = await until(() => {
      const at = since().findIndex((line) => line.includes('[websocket] Connected'));
      return at >= 0 && from + at;
    }, 'the page to connect', 30_000);
    // The server has heard the new socket before the next wave comes; the
    // heartbeat's own ping would come only 30 s after the open.
    await until(() => session.log.slice(opened).some((line) => line.includes('[server] message:pong')), 'the answer to a ping at open', 15_000);
    await flood(200);
    await pressRecords();
    assert.ok(!since().some((line) => line.includes('[websocket] Connection closed')), tail());
  });
});
