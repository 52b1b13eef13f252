// A flood of WebSockets that never say a word, from another process, against
// the real companion server held to a desktop login's 1024 open files: the
// program's own socket stays open when the flood comes in the first seconds
// after it connects, after the server restarts and it reconnects, and after
// its page opens a socket into a server the flood already fills. A press
// after each flood records.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { pastedField, sayOnce, startCompanion, startDictationSession } from './companion.mjs';
import { callOk, until } from './harness.mjs';

const OPEN_FILES = 1024;
const FLOOD = 1100; // more sockets than the server keeps open under 1024 files

const FLOOD_SCRIPT = new URL('./silent-flood.mjs', import.meta.url).pathname;
// Sockets one flood process holds: a login's 1024 open files bound the test's
// processes as well as the server.
const PER_PROCESS = 500;

/**
 * WebSockets to /ws/transcribe that never send a frame, opened by processes
 * of their own; answers once every socket has upgraded or closed. `closed`
 * counts those the server has ended; `stop()` closes the rest.
 */
async function silentFlood(port, count) {
  const flood = { closed: 0, children: [] };
  const parts = Math.ceil(count / PER_PROCESS);
  const settled = [];
  for (let i = 0; i < parts; i += 1) {
    const child = spawn(process.execPath, [FLOOD_SCRIPT, String(port), String(Math.ceil(count / parts))], { stdio: ['pipe', 'pipe', 'inherit'] });
    flood.children.push(child);
    settled.push(new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).on('line', (line) => {
        if (line === 'closed') flood.closed += 1;
        else if (line.startsWith('settled')) resolve();
        else if (line.startsWith('failed')) reject(new Error(`the flood could not open its own sockets (${line.slice(7)})`));
      });
      child.once('exit', (code) => reject(new Error(`a flood process ended (${code}) before its sockets settled`)));
    }));
  }
  flood.stop = () => {
    for (const child of flood.children) child.stdin.end();
  };
  try {
    await Promise.all(settled);
  } catch (error) {
    flood.stop();
    throw error;
  }
  return flood;
}

describe('a flood of silent sockets under the login\'s open-file limit', () => {
  let session;
  const floods = [];
  const count = (text) => session.log.filter((line) => line.includes(text)).length;
  const tail = () => session.log.slice(-40).join('\n');
  /** The page's lines from `from` on, with the lines around each close. */
  const closesSince = (from) => {
    const lines = session.log.slice(from);
    const at = lines.flatMap((line, i) => (line.includes('[websocket] Connection closed') ? [i] : []));
    return at.length === 0 ? tail() : at.map((i) => lines.slice(Math.max(0, i - 15), i + 5).join('\n')).join('\n…\n');
  };

  before(async () => {
    session = await startDictationSession({}, { companionOptions: { openFiles: OPEN_FILES } });
  });
  after(async () => {
    for (const flood of floods) flood.stop();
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
    const from = session.log.length;
    const closes = count('[websocket] Connection closed');
    await flood();
    await pressRecords();
    assert.equal(count('[websocket] Connection closed'), closes, closesSince(from));
  });

  it('after the server restarts and the program reconnects, likewise', async () => {
    const reconnects = count('[websocket] Reconnected on attempt');
    const closes = count('[websocket] Connection closed');
    const { port } = session.server;
    await session.server.stop();
    await until(() => count('[websocket] Connection closed') > closes, 'the page to see the server go');
    session.server = await startCompanion(port, [], { openFiles: OPEN_FILES });
    await until(() => count('[websocket] Reconnected on attempt') > reconnects, 'the program to reconnect', 60_000);
    const from = session.log.length;
    const reconnected = count('[websocket] Connection closed');
    await flood();
    await pressRecords();
    assert.equal(count('[websocket] Connection closed'), reconnected, closesSince(from));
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
    assert.ok(!since().some((line) => line.includes('[websocket] Connection closed')), closesSince(from));
  });
});
