// A dictation whose result has arrived survives the companion server going
// away before the run is finished: the final is being cleaned up by the
// user's own model (a fake one on 127.0.0.1 that answers only when told)
// when the server is killed. The text is still pasted once and the run is
// one history record, not a lost connection.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, holdUntilRecording, startDictationSession } from './companion.mjs';
import { callOk, until } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const CLEANED = 'Go forward ten meters.';

/** A chat-completions server that holds each request until `release` is called. */
async function startHeldModel() {
  const held = [];
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => held.push(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: CLEANED } }] }));
    }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    held,
    release: () => held.splice(0).forEach((answer) => answer()),
    close: () => new Promise((resolve) => (server.closeAllConnections(), server.close(resolve))),
  };
}

describe('a dictation whose final arrived before the server went away', () => {
  let session;
  let model;

  before(async () => {
    model = await startHeldModel();
    session = await startDictationSession({
      'server.aiSource': 'custom', 'cloudAi.provider': 'openai_compat', 'cloudAi.apiUrl': model.url,
      'cloudAi.apiKey': 'sk-local', 'cloudAi.model': 'tidy',
    });
  });
  after(async () => {
    await session?.stop();
    await model?.close();
  });

  it('is pasted once and kept as one record with its text', async () => {
    const { main, server, wav, log } = session;
    const ok = (cmd, args) => callOk(main, cmd, args);
    const tail = () => log.slice(-40).join('\n');
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await holdUntilRecording(session);
    await sleep(wav.seconds * 1000 + 300);
    await ok('sim:key', { vk: RIGHT_CTRL, down: false });
    // The own model is asked only once the server's final is in.
    await until(() => model.held.length > 0, 'the clean-up request', 30_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${tail()}`);
    });
    await server.kill();
    await until(() => log.some((line) => line.includes('Session ended after its final result')), 'the session to end', 15_000).catch(
      (error) => {
        throw new Error(`${error.message}; page log:\n${tail()}`);
      },
    );
    model.release();
    const field = await until(async () => {
      const f = await ok('sim:field', { window: opened.hwnd });
      return f.text !== '' && f;
    }, 'the text in the edit control', 30_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${tail()}`);
    });
    assert.equal(field.text, CLEANED);
    // The record is written after the paste; a second one would follow it.
    await until(async () => (await ok('history_list', { query: {} })).some((r) => r.llmText === CLEANED), 'the record', 15_000);
    await sleep(500);
    const records = await ok('history_list', { query: {} });
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.deepEqual([records[0].llmText, records[0].isEmpty, records[0].failReasonCode], [CLEANED, false, undefined]);
    assert.ok(!log.some((line) => line.includes('Showing failure card')), tail());
  });
});
