// Live dictation in the "cloud_api" work mode end to end: push-to-talk on
// the simulated desktop, speech from Chromium's fake microphone streamed by
// the native layer to a fake DashScope realtime service on 127.0.0.1, the
// running text shown by the overlay page while the user speaks, the final
// text pasted once; and a finish that fails falls back to one buffered
// request whose text is pasted once.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { pastedField, sayOnce, startDictationSession } from './companion.mjs';
import { WebSocket, callOk, openPage, until } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const PARTIAL = 'Live words';
const FINAL = 'Live words arrived.';
const FALLBACK = 'Buffered words arrived.';

const event = (type, rest = {}) => JSON.stringify({ type, ...rest });

/** A DashScope realtime service: each connection's handshake and messages, scripted answers. */
async function startFakeRealtime() {
  const service = { connections: [], failFinish: false };
  const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 });
  server.on('connection', (socket, request) => {
    const conn = { url: request.url, authorization: request.headers.authorization, messages: [] };
    service.connections.push(conn);
    let appends = 0;
    socket.on('message', (data) => {
      const m = JSON.parse(String(data));
      conn.messages.push(m);
      if (m.type === 'session.update') {
        socket.send(event('session.created'));
        socket.send(event('session.updated'));
      } else if (m.type === 'input_audio_buffer.append') {
        appends += 1;
        // Live sessions (server-side turn detection) hear the words as they come.
        if (conn.messages[0].session.turn_detection !== null) {
          if (appends === 2) socket.send(event('conversation.item.input_audio_transcription.text', { text: 'Live', stash: ' words' }));
          if (appends === 6) socket.send(event('conversation.item.input_audio_transcription.completed', { transcript: FINAL }));
        }
      } else if (m.type === 'input_audio_buffer.commit') {
        socket.send(event('conversation.item.input_audio_transcription.completed', { transcript: FALLBACK }));
      } else if (m.type === 'session.finish') {
        if (conn.messages[0].session.turn_detection === null) return;
        socket.send(service.failFinish ? event('error', { error: { message: 'the session broke' } }) : event('session.finished'));
      }
    });
  });
  await new Promise((resolve) => server.once('listening', resolve));
  service.url = `ws://127.0.0.1:${server.address().port}`;
  service.close = () => new Promise((resolve) => {
    for (const client of server.clients) client.terminate();
    server.close(resolve);
  });
  return service;
}

describe('live transcription in the cloud_api work mode', () => {
  let session;
  let main;
  let overlay;
  let service;
  let log;
  const ok = (cmd, args) => callOk(main, cmd, args);

  before(async () => {
    service = await startFakeRealtime();
    session = await startDictationSession({
      onboardingVersion: '0.2.5', workMode: 'cloud_api', aiEnabled: false, streamingDisplayEnabled: true,
      'cloudAsr.provider': 'qwen_realtime', 'cloudAsr.model': 'qwen3-asr-flash-realtime', 'cloudAsr.apiKey': 'sk-live-e2e',
      'cloudAsr.appId': '', 'cloudAsr.qwen.workspaceId': 'ws-e2e',
    }, {
      companion: false,
      vokraArgs: ['--platform=sim', `--sim-provider-host=dashscope_ws=${service.url}`, `--sim-provider-host=dashscope_workspace_ws=${service.url}`],
    });
    ({ main, log } = session);
    overlay = await openPage(session.browser, await session.app.waitForWindow('overlay', 10_000));
    // Every running text the overlay page shows, in order.
    await overlay.evaluate(() => {
      window.__captions = [];
      const look = () => {
        const text = document.querySelector('.ov-caption-text')?.textContent ?? '';
        if (text !== '' && window.__captions.at(-1) !== text) window.__captions.push(text);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  });
  after(async () => {
    await session?.stop();
    await service?.close();
  });

  it('shows the running text while the user speaks and pastes the final text once', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await sayOnce(session);
    const field = await pastedField(session, opened.hwnd);
    await sleep(500);  // a second paste would land by now
    assert.equal((await ok('sim:field', { window: opened.hwnd })).text, FINAL);
    assert.equal(field.text, FINAL);

    const captions = await overlay.evaluate(() => window.__captions);
    assert.ok(captions.includes(PARTIAL), `the overlay showed the partial text (saw ${JSON.stringify(captions)})`);
    assert.ok(captions.indexOf(PARTIAL) < captions.lastIndexOf(FINAL), `the partial came before the whole text (saw ${JSON.stringify(captions)})`);

    assert.equal(service.connections.length, 1);
    const [live] = service.connections;
    assert.equal(live.url, '/api-ws/v1/realtime?model=qwen3-asr-flash-realtime');
    assert.equal(live.authorization, 'Bearer sk-live-e2e');
    assert.deepEqual(live.messages[0].session.turn_detection, { silence_duration_ms: 400, threshold: 0, type: 'server_vad' });
    const appends = live.messages.filter((m) => m.type === 'input_audio_buffer.append');
    assert.ok(appends.length >= 6, `audio streamed during the recording (${appends.length} messages)`);
    assert.equal(live.messages.at(-1).type, 'session.finish');

    const [record] = await until(async () => {
      const list = await ok('history_list', { query: {} });
      return list.length > 0 && list;
    }, 'the run in history', 10_000);
    assert.equal(record.workMode, 'cloud_api');
    assert.equal(record.asrText, FINAL);
  });

  it('a failing finish falls back to one buffered request whose text is pasted once', async () => {
    service.failFinish = true;
    const before = service.connections.length;
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await sayOnce(session);
    await pastedField(session, opened.hwnd);
    await sleep(500);
    assert.equal((await ok('sim:field', { window: opened.hwnd })).text, FALLBACK);
    assert.ok(log.some((l) => l.includes('Streaming finish failed; retrying with buffered upload')));

    const fresh = service.connections.slice(before);
    assert.equal(fresh.length, 2, 'the live session, then the buffered request');
    const buffered = fresh[1];
    assert.equal(buffered.messages[0].session.turn_detection, null);
    assert.deepEqual(buffered.messages.slice(-2).map((m) => m.type), ['input_audio_buffer.commit', 'session.finish']);
    service.failFinish = false;
  });
});
