// Live dictation in the "cloud_api" work mode end to end: push-to-talk on
// the simulated desktop, speech from Chromium's fake microphone streamed by
// the native layer to fake services on 127.0.0.1, the running text shown by
// the overlay page while the user speaks, the final text pasted once. A live
// session that loses audio (the service drops it, sends its error or stays
// silent at the end) is no result: for each of the five live services the
// whole recording is recognised once more by the service's one-shot request
// and that text pasted once, or, when that fails too, the failure is shown
// and kept in history with its recording.

import assert from 'node:assert/strict';
import http from 'node:http';
import { stat } from 'node:fs/promises';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, holdUntilRecording, pastedField, sayOnce, startDictationSession } from './companion.mjs';
import { WebSocket, callOk, openPage, until } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const PARTIAL = 'Live words';
const FINAL = 'Live words arrived.';
/** What a one-shot request of every service answers: the whole dictation. */
const WHOLE = 'Hello there, the whole dictation.';
/** What every live service hears from the first audio message. */
const HEARD = 'Hello';
/** What Gemini and OpenAI hear after the turn they close at the user's pause. */
const AFTER_PAUSE = ' after the pause.';
/** How long a live finish waits for a silent service here. */
const FINISH_WAIT_MS = 3000;

const event = (type, rest = {}) => JSON.stringify({ type, ...rest });

/**
 * One fault armed for the next live session of a service: 'drop' (the socket
 * ends after the second audio message), 'error' (the service's error event
 * there) or 'silent' (no answer to the end of the audio). Gemini and OpenAI
 * also close turns: 'pause' (a turn closes at the second audio message, the
 * rest of the words come with the end of the audio), 'closed' (the turn
 * closes on the silence after the speech and nothing answers the end) and
 * 'late' (a turn closes at the first audio message, before the speech, and
 * nothing answers the end) and 'after' (the first phrase's turn closes only
 * once the next phrase was received, naming no end of its audio).
 * `fired` tells that the live session met it;
 * `oneShots` counts the one-shot requests.
 */
function faults() {
  return { fault: null, fired: false, oneShots: 0, oneShotFails: false };
}

/** A WebSocket server on `server` (or its own port) whose connections `onConnection` scripts. */
async function listen(onConnection, httpHandler = null, options = {}) {
  const server = http.createServer(httpHandler ?? ((req, res) => res.writeHead(404).end()));
  const wss = new WebSocket.WebSocketServer({ server, ...options });
  wss.on('connection', onConnection);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    wss,
    ws: `ws://127.0.0.1:${port}`,
    http: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      for (const client of wss.clients) client.terminate();
      wss.close();
      server.close(resolve);
    }),
  };
}

/** Runs the armed fault on the live socket at the second audio message; true when it ended the socket. */
function faultAtAudio(service, socket, errorMessage) {
  if (service.fault === 'drop') {
    service.fired = true;
    socket.terminate();
    return true;
  }
  if (service.fault === 'error') {
    service.fired = true;
    socket.send(errorMessage);
  }
  return false;
}

/** Whether the end of the audio goes unanswered (the silent fault, or a turn already closed). */
function silentAtEnd(service) {
  if (service.fault === 'late' || (service.fault === 'closed' && service.fired)) return true;
  if (service.fault !== 'silent') return false;
  service.fired = true;
  return true;
}

/** An HTTP answer for a one-shot request: `body` as JSON, or 503 when the service fails them. */
function oneShot(service, res, body) {
  service.oneShots += 1;
  if (service.oneShotFails) {
    res.writeHead(503, { 'content-type': 'application/json' }).end(JSON.stringify({ error: { message: 'unavailable' } }));
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
}

/**
 * Whether base64 16-bit PCM holds sound: a 10 ms window of the speech, well
 * above the fake microphone's hiss. `floor` 16 is the least the program ever
 * takes for speech, so what this calls silence the program does too.
 */
function speechIn(b64, floor = 200) {
  const bytes = Buffer.from(b64, 'base64');
  for (let at = 0; at + 1 < bytes.length; at += 320) {
    let sum = 0;
    let n = 0;
    for (let i = at; i + 1 < Math.min(at + 320, bytes.length); i += 2, n += 1) sum += bytes.readInt16LE(i) ** 2;
    if (Math.sqrt(sum / n) >= floor) return true;
  }
  return false;
}

/**
 * A service that hears the user's pauses (the 'closed' fault): true for the
 * first audio message without speech after one with speech, where it closes
 * the turn; `afterClose` counts the audio messages after that one.
 */
function closesOnSilence(service, state, b64) {
  if (service.fault !== 'closed') return false;
  if (service.fired) {
    service.afterClose += 1;
    return false;
  }
  if (speechIn(b64, state.spoke ? 16 : 200)) {
    state.spoke = true;
    return false;
  }
  if (!state.spoke) return false;
  service.fired = true;
  return true;
}

/**
 * The 'slow' fault: the service closes the first phrase's turn at the pause
 * after it, and from then on what it writes (its pongs too) reaches the
 * client only once the end of the audio has arrived, as over a slow link,
 * in the order it was written. The key is held into the next phrase (the
 * fake microphone plays its file again), so the close reaches the client
 * after speech it was written before. `out` writes or holds one write;
 * `nextPhrase` counts the speech messages after the close; true when the
 * turn is to close at this message.
 */
function slowLink(service, state, socket) {
  const held = [];
  state.out = (write) => (state.holding ? held.push(write) : write());
  state.release = () => {
    state.holding = false;
    for (const write of held.splice(0)) write();
  };
  // What a recogniser writes only after its socket took the ping that
  // follows the message it answers.
  state.afterPong = [];
  socket.on('ping', (data) => {
    const then = state.afterPong.splice(0);
    state.out(() => {
      socket.pong(data);
      for (const write of then) write();
    });
  });
}
function closesBeforeTheNextPhrase(service, state, b64) {
  if (service.fault !== 'slow') return false;
  if (service.fired) {
    if (speechIn(b64)) service.nextPhrase += 1;
    return false;
  }
  if (speechIn(b64)) {
    state.spoke = true;
    return false;
  }
  if (!state.spoke || speechIn(b64, 16)) return false;
  service.fired = true;
  return true;
}

/**
 * The 'after' fault: the first phrase's turn is closed only after the next
 * phrase has been received (and its ping answered), as by a recogniser that
 * lags its socket. True at the first silent message after the next phrase;
 * `nextPhrase` counts the phrases after the first.
 */
function closesAfterTheNextPhrase(service, state, b64) {
  if (service.fault !== 'after' || service.fired) return false;
  const phase = state.phase ?? 0;
  if (phase % 2 === 0 && speechIn(b64)) {
    state.phase = phase + 1;
    if (phase === 2) service.nextPhrase += 1;
  } else if (phase % 2 === 1 && !speechIn(b64, 16)) {
    state.phase = phase + 1;
    if (phase === 3) {
      service.fired = true;
      return true;
    }
  }
  return false;
}

const drained = (handler) => (req, res) => {
  req.resume();
  req.on('end', () => handler(req, res));
};

/**
 * DashScope's two sockets on one port: the realtime service (a live session
 * has server-side turn detection, a one-shot request none) and the
 * inference service (the first task after arming is the live one).
 */
async function startFakeDashScope() {
  const realtime = { connections: [], failFinish: false, ...faults() };
  const inference = { liveTaken: false, ...faults() };
  const onRealtime = (socket, request) => {
    const conn = { url: request.url, authorization: request.headers.authorization, messages: [] };
    realtime.connections.push(conn);
    let appends = 0;
    socket.on('message', (data) => {
      const m = JSON.parse(String(data));
      conn.messages.push(m);
      const live = conn.messages[0].session?.turn_detection !== null;
      if (m.type === 'session.update') {
        socket.send(event('session.created'));
        socket.send(event('session.updated'));
      } else if (m.type === 'input_audio_buffer.append') {
        appends += 1;
        if (!live) return;
        if (realtime.fault) {
          if (appends === 1) socket.send(event('conversation.item.input_audio_transcription.completed', { transcript: HEARD }));
          if (appends === 2) faultAtAudio(realtime, socket, event('error', { error: { message: 'the session broke' } }));
          return;
        }
        // Live sessions hear the words as they come.
        if (appends === 2) socket.send(event('conversation.item.input_audio_transcription.text', { text: 'Live', stash: ' words' }));
        if (appends === 6) socket.send(event('conversation.item.input_audio_transcription.completed', { transcript: FINAL }));
      } else if (m.type === 'input_audio_buffer.commit') {
        realtime.oneShots += 1;
        socket.send(event('conversation.item.input_audio_transcription.completed', { transcript: WHOLE }));
      } else if (m.type === 'session.finish') {
        if (!live || silentAtEnd(realtime)) return;
        socket.send(realtime.failFinish ? event('error', { error: { message: 'the session broke' } }) : event('session.finished'));
      }
    });
  };
  const onInference = (socket) => {
    const live = !inference.liveTaken;
    inference.liveTaken = true;
    let audio = 0;
    let taskId = '';
    const header = (name, rest = {}) => JSON.stringify({ header: { event: name, task_id: taskId, ...rest }, payload: {} });
    const sentence = (text) => JSON.stringify({
      header: { event: 'result-generated', task_id: taskId }, payload: { output: { sentence: { text, sentence_end: true } } },
    });
    socket.on('message', (data, binary) => {
      if (binary) {
        audio += 1;
        if (!live) return;
        if (audio === 1) socket.send(sentence(HEARD));
        if (audio === 2) faultAtAudio(inference, socket, header('task-failed', { error_code: 'InternalError', error_message: 'the task broke' }));
        return;
      }
      const m = JSON.parse(String(data));
      if (m.header?.action === 'run-task') {
        taskId = m.header.task_id;
        socket.send(header('task-started'));
      } else if (m.header?.action === 'finish-task') {
        if (live && silentAtEnd(inference)) return;
        if (!live) inference.oneShots += 1;
        if (!live) socket.send(sentence(WHOLE));
        socket.send(header('task-finished'));
      }
    });
  };
  const host = await listen((socket, request) => (request.url.startsWith('/api-ws/v1/realtime') ? onRealtime : onInference)(socket, request));
  return { realtime, inference, url: host.ws, close: host.close };
}

/** Gemini: the live socket and the one-shot generateContent request on one port. */
async function startFakeGemini() {
  const service = { ...faults(), flooded: 0 };
  const host = await listen((socket) => {
    let audio = 0;
    const heard = { spoke: false };
    const link = { holding: false };
    slowLink(service, link, socket);
    const turnComplete = JSON.stringify({ serverContent: { turnComplete: true } });
    // The 'flood' fault: 10 KB of running text every 20 ms from the first
    // audio message until the socket closes.
    let flood = null;
    const stopFlood = () => clearInterval(flood);
    socket.on('close', stopFlood);
    socket.on('message', (data) => {
      const m = JSON.parse(String(data));
      if (m.setup) {
        socket.send(JSON.stringify({ setupComplete: {} }));
      } else if (m.realtimeInput?.audio) {
        audio += 1;
        if (audio === 1 && service.fault === 'flood') {
          flood = setInterval(() => {
            service.flooded += 1;
            socket.send(JSON.stringify({ serverContent: { interimInputTranscription: { text: `${service.flooded} ${'Hello world, how are you today? '.repeat(320)}` } } }));
          }, 20);
        }
        if (audio === 1) socket.send(JSON.stringify({ serverContent: { inputTranscription: { text: HEARD } } }));
        if (audio === 1 && service.fault === 'late') {
          service.fired = true;
          socket.send(turnComplete);
        }
        if (audio === 2 && service.fault === 'pause') {
          service.fired = true;
          socket.send(turnComplete);
        }
        if (closesOnSilence(service, heard, m.realtimeInput.audio.data)) socket.send(turnComplete);
        if (closesBeforeTheNextPhrase(service, heard, m.realtimeInput.audio.data)) {
          link.holding = true;
          link.out(() => socket.send(turnComplete));
        }
        if (closesAfterTheNextPhrase(service, heard, m.realtimeInput.audio.data)) socket.send(turnComplete);
        if (audio === 2) faultAtAudio(service, socket, JSON.stringify({ error: { code: 500, message: 'internal' } }));
      } else if (m.realtimeInput?.audioStreamEnd) {
        link.release();
        if (service.fault === 'flood') {
          service.fired = true;
          socket.send(JSON.stringify({ serverContent: { inputTranscription: { text: FINAL } } }));
        }
        if (silentAtEnd(service)) return;
        if (['pause', 'slow', 'after'].includes(service.fault)) socket.send(JSON.stringify({ serverContent: { inputTranscription: { text: AFTER_PAUSE } } }));
        socket.send(turnComplete);
      }
    });
  }, drained((req, res) => oneShot(service, res, { candidates: [{ content: { parts: [{ text: WHOLE }] } }] })), { autoPong: false });
  return { service, ws: host.ws, http: host.http, close: host.close };
}

/** OpenAI: the realtime transcription socket and the one-shot transcriptions request on one port. */
async function startFakeOpenAi() {
  const service = faults();
  const host = await listen((socket) => {
    let audio = 0;
    let ms = 0;  // the audio appended so far
    const heard = { spoke: false };
    const link = { holding: false };
    slowLink(service, link, socket);
    // An item the service commits at a pause it heard (or at the commit),
    // saying where its audio ends unless `named` is false, then transcribes;
    // written once the ping after the message has been answered.
    const closeItem = (transcript, named = true) => {
      const item = `item_${audio}_${ms}`;
      const end = ms;
      link.afterPong.push(() => {
        socket.send(event('input_audio_buffer.committed', named ? { item_id: item, audio_end_ms: end } : { item_id: item }));
        socket.send(event('conversation.item.input_audio_transcription.completed', { item_id: item, transcript }));
      });
    };
    socket.on('message', (data) => {
      const m = JSON.parse(String(data));
      if (m.type === 'session.update' || m.type === 'transcription_session.update') {
        socket.send(event('transcription_session.updated'));
      } else if (m.type === 'input_audio_buffer.append') {
        audio += 1;
        ms += Buffer.from(m.audio, 'base64').length / 32;
        if (audio === 1) socket.send(event('conversation.item.input_audio_transcription.delta', { delta: HEARD }));
        if ((audio === 1 && service.fault === 'late') || (audio === 2 && service.fault === 'pause')) {
          service.fired = true;
          closeItem(HEARD);
        }
        if (closesOnSilence(service, heard, m.audio)) closeItem(HEARD);
        // A service that sends no commit events: the completion alone.
        if (closesBeforeTheNextPhrase(service, heard, m.audio)) {
          link.holding = true;
          link.out(() => socket.send(event('conversation.item.input_audio_transcription.completed', { item_id: 'item_unseen', transcript: HEARD })));
        }
        if (closesAfterTheNextPhrase(service, heard, m.audio)) closeItem(HEARD, false);
        if (audio === 2) faultAtAudio(service, socket, event('error', { error: { message: 'internal' } }));
      } else if (m.type === 'input_audio_buffer.commit') {
        link.release();
        if (silentAtEnd(service)) return;
        // As the real service: the item of a commit names no end of its audio.
        closeItem(['pause', 'slow', 'after'].includes(service.fault) ? AFTER_PAUSE : HEARD, false);
      }
    });
  }, drained((req, res) => oneShot(service, res, { text: WHOLE })), { autoPong: false });
  return { service, ws: host.ws, http: host.http, close: host.close };
}

/** A Doubao server frame: a full response (gzip JSON, with a sequence number) or an error. */
function doubaoResponse(json, last = false) {
  const payload = zlib.gzipSync(Buffer.from(JSON.stringify(json)));
  const head = Buffer.from([0x11, 0x90 | (last ? 0x3 : 0x1), 0x11, 0x00, 0, 0, 0, 7, 0, 0, 0, 0]);
  head.writeUInt32BE(payload.length, 8);
  return Buffer.concat([head, payload]);
}
function doubaoError(code, message) {
  const text = Buffer.from(message);
  const head = Buffer.from([0x11, 0xf0, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0]);
  head.writeUInt32BE(code, 4);
  head.writeUInt32BE(text.length, 8);
  return Buffer.concat([head, text]);
}

/**
 * Doubao's binary socket: a full request is acknowledged; a connection whose
 * first audio frame is already the last packet is a one-shot request.
 */
async function startFakeDoubao() {
  const service = faults();
  const host = await listen((socket) => {
    let audio = 0;
    let oneShotConn = false;
    socket.on('message', (data) => {
      const bytes = Buffer.from(data);
      const type = bytes[1] >> 4;
      const last = (bytes[1] & 0x2) !== 0;
      if (type === 1) {
        socket.send(doubaoResponse({}));
        return;
      }
      if (type !== 2) return;
      audio += 1;
      if (audio === 1 && last) oneShotConn = true;
      if (oneShotConn) {
        service.oneShots += 1;
        socket.send(service.oneShotFails ? doubaoError(55000000, 'unavailable') : doubaoResponse({ result: { text: WHOLE } }, true));
        return;
      }
      if (last) {
        if (silentAtEnd(service)) return;
        socket.send(doubaoResponse({ result: { text: HEARD } }, true));
        return;
      }
      if (audio === 1) socket.send(doubaoResponse({ result: { text: HEARD } }));
      if (audio === 2) faultAtAudio(service, socket, doubaoError(45000000, 'internal'));
    });
  });
  host.wss.on('headers', (headers) => headers.push('X-Tt-Logid: 20261217fake0001'));
  return { service, url: host.http, close: host.close };
}

describe('live transcription in the cloud_api work mode', () => {
  let session;
  let main;
  let overlay;
  let dashscope;
  let gemini;
  let openai;
  let doubao;
  let log;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const history = () => ok('history_list', { query: {} });
  const set = async (settings) => {
    for (const [key, value] of Object.entries(settings)) await ok('store_set', { key, value });
  };
  const QWEN_REALTIME = {
    'cloudAsr.provider': 'qwen_realtime', 'cloudAsr.model': 'qwen3-asr-flash-realtime', 'cloudAsr.apiKey': 'sk-live-e2e', 'cloudAsr.appId': '',
  };

  before(async () => {
    [dashscope, gemini, openai, doubao] = await Promise.all([startFakeDashScope(), startFakeGemini(), startFakeOpenAi(), startFakeDoubao()]);
    session = await startDictationSession({
      onboardingVersion: '0.2.5', workMode: 'cloud_api', aiEnabled: false, streamingDisplayEnabled: true,
      'cloudAsr.qwen.workspaceId': 'ws-e2e', ...QWEN_REALTIME,
    }, {
      companion: false,
      vokraArgs: [
        '--platform=sim', `--sim-live-finish-wait=${FINISH_WAIT_MS}`,
        `--sim-provider-host=dashscope_ws=${dashscope.url}`, `--sim-provider-host=dashscope_workspace_ws=${dashscope.url}`,
        `--sim-provider-host=gemini_ws=${gemini.ws}`, `--sim-provider-host=gemini=${gemini.http}`,
        `--sim-provider-host=openai_ws=${openai.ws}`, `--sim-provider-host=openai=${openai.http}`,
        `--sim-provider-host=doubao=${doubao.url}`,
      ],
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
    await Promise.all([dashscope, gemini, openai, doubao].map((s) => s?.close()));
  });

  /**
   * One dictation into a fresh edit control: its history record, the
   * control, and what the control holds then. With `held`, push-to-talk is
   * released once that resolves, otherwise after the speech.
   */
  async function dictate(held = null) {
    const before = (await history()).length;
    const opened = await ok('sim:open_app', { kind: 'edit' });
    if (held) {
      await holdUntilRecording(session);
      await held();
      await ok('sim:key', { vk: RIGHT_CTRL, down: false });
    } else {
      await sayOnce(session);
    }
    const [record] = await until(async () => {
      const list = await history();
      return list.length > before && list;
    }, 'the run in history', 60_000);
    return { record, field: await ok('sim:field', { window: opened.hwnd }), hwnd: opened.hwnd };
  }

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

    assert.equal(dashscope.realtime.connections.length, 1);
    const [live] = dashscope.realtime.connections;
    assert.equal(live.url, '/api-ws/v1/realtime?model=qwen3-asr-flash-realtime');
    assert.equal(live.authorization, 'Bearer sk-live-e2e');
    assert.deepEqual(live.messages[0].session.turn_detection, { silence_duration_ms: 400, threshold: 0, type: 'server_vad' });
    const appends = live.messages.filter((m) => m.type === 'input_audio_buffer.append');
    assert.ok(appends.length >= 6, `audio streamed during the recording (${appends.length} messages)`);
    assert.equal(live.messages.at(-1).type, 'session.finish');

    const [record] = await until(async () => {
      const list = await history();
      return list.length > 0 && list;
    }, 'the run in history', 10_000);
    assert.equal(record.workMode, 'cloud_api');
    assert.equal(record.asrText, FINAL);
  });

  it('a failing finish falls back to one buffered request whose text is pasted once', async () => {
    dashscope.realtime.failFinish = true;
    const before = dashscope.realtime.connections.length;
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await sayOnce(session);
    await pastedField(session, opened.hwnd);
    await sleep(500);
    assert.equal((await ok('sim:field', { window: opened.hwnd })).text, WHOLE);
    assert.ok(log.some((l) => l.includes('Streaming finish failed; retrying with buffered upload')));

    const fresh = dashscope.realtime.connections.slice(before);
    assert.equal(fresh.length, 2, 'the live session, then the buffered request');
    const buffered = fresh[1];
    assert.equal(buffered.messages[0].session.turn_detection, null);
    assert.deepEqual(buffered.messages.slice(-2).map((m) => m.type), ['input_audio_buffer.commit', 'session.finish']);
    dashscope.realtime.failFinish = false;
  });

  // Every live service with every way of losing audio: the whole dictation
  // comes from the one-shot request, pasted once, kept as a success.
  const providers = [
    { name: 'Gemini live', settings: { 'cloudAsr.provider': 'gemini_live_transcribe', 'cloudAsr.model': '', 'cloudAsr.apiKey': 'g-live-e2e' }, service: () => gemini.service },
    { name: 'OpenAI realtime', settings: { 'cloudAsr.provider': 'openai_live_transcribe', 'cloudAsr.model': '', 'cloudAsr.apiKey': 'sk-openai-e2e' }, service: () => openai.service },
    { name: 'DashScope inference', settings: { 'cloudAsr.provider': 'qwen_audio_stream', 'cloudAsr.model': '', 'cloudAsr.apiKey': 'sk-live-e2e' }, service: () => dashscope.inference },
    { name: 'DashScope realtime', settings: QWEN_REALTIME, service: () => dashscope.realtime },
    { name: 'Doubao', settings: { 'cloudAsr.provider': 'doubao_v2', 'cloudAsr.model': '', 'cloudAsr.apiKey': 'sk-doubao-e2e', 'cloudAsr.appId': 'app-e2e' }, service: () => doubao.service },
  ];
  const arm = (service, fault, oneShotFails = false) => Object.assign(service, { fault, fired: false, oneShots: 0, oneShotFails, liveTaken: false, flooded: 0, afterClose: 0, nextPhrase: 0 });
  for (const provider of providers) {
    for (const fault of ['drop', 'error', 'silent']) {
      it(`${provider.name}: a service that ${{ drop: 'drops the session', error: 'sends its error', silent: 'is silent at the end' }[fault]} gets the whole dictation pasted once`, async () => {
        await set(provider.settings);
        const service = arm(provider.service(), fault);
        const { record, hwnd } = await dictate();
        assert.ok(service.fired, 'the live session met the fault');
        const field = await pastedField(session, hwnd);
        assert.equal(field.text, WHOLE, `pasted once, the whole dictation; page log:\n${log.slice(-30).join('\n')}`);
        assert.equal(service.oneShots, 1, 'one one-shot request');
        assert.equal(record.asrText, WHOLE);
        assert.equal(record.failReasonCode, undefined);
        arm(service, null);
      });
    }
  }

  // Gemini and OpenAI close a turn where the user pauses and go on listening.
  // OpenAI's items say where their audio ends, and the item of our commit
  // holds all the rest, so its last item shows that the service heard all
  // the speech. Nothing Gemini sends shows its transcript whole, so its live
  // text is no answer and the whole recording is recognised once more.
  for (const provider of providers.slice(0, 2)) {
    const timeline = provider.name === 'OpenAI realtime';
    it(`${provider.name}: the words after a pause that closed a turn are ${timeline ? 'pasted after the first ones' : 'recognised with the whole recording'}`, async () => {
      await set(provider.settings);
      const service = arm(provider.service(), 'pause');
      const { record, hwnd } = await dictate();
      assert.ok(service.fired, 'a turn closed at the pause');
      const field = await pastedField(session, hwnd);
      const want = timeline ? HEARD + AFTER_PAUSE : WHOLE;
      assert.equal(field.text, want, `pasted once; page log:\n${log.slice(-30).join('\n')}`);
      assert.equal(service.oneShots, timeline ? 0 : 1);
      assert.equal(record.asrText, want);
      arm(service, null);
    });

    // The user stopped speaking before releasing the key: OpenAI has
    // nothing more to say, and the live text is the answer. A finish that
    // waited for more would meet its limit and recognise the recording
    // once more (the whole dictation, from the one-shot request). Gemini's
    // turn shows nothing of its transcript being whole.
    it(`${provider.name}: a turn closed on the silence before the release is ${timeline ? 'the answer at once' : 'no answer'}`, async () => {
      await set(provider.settings);
      const service = arm(provider.service(), 'closed');
      // The key is held until the turn closed and more silence was sent.
      const { record, hwnd } = await dictate(() => until(() => service.afterClose >= 1, 'the turn to close on the silence', 30_000));
      const field = await pastedField(session, hwnd);
      const want = timeline ? HEARD : WHOLE;
      assert.equal(field.text, want, `pasted once; page log:\n${log.slice(-30).join('\n')}`);
      assert.equal(service.oneShots, timeline ? 0 : 1);
      assert.equal(record.asrText, want);
      arm(service, null);
    });

    // The first phrase's turn reaches the program only after the next
    // phrase was spoken and the key released: it was written before that
    // speech arrived, so it covers none of it. OpenAI's fake sends the
    // completion alone, of an item it never committed: it closes nothing,
    // and the item the end of the audio commits covers all of it. Gemini's
    // two turns cannot show it.
    it(`${provider.name}: a turn that reaches the program after later speech does not cover that speech`, async () => {
      await set(provider.settings);
      const service = arm(provider.service(), 'slow');
      const { record, hwnd } = await dictate(() => until(() => service.nextPhrase >= 2, 'the next phrase under way', 30_000));
      assert.ok(service.fired, 'the first turn closed at the pause');
      const field = await pastedField(session, hwnd);
      const want = timeline ? HEARD + AFTER_PAUSE : WHOLE;
      assert.equal(field.text, want, `pasted once; page log:\n${log.slice(-30).join('\n')}`);
      assert.equal(service.oneShots, timeline ? 0 : 1);
      assert.equal(record.asrText, want);
      arm(service, null);
    });

    // A recogniser that lags its socket closes the first phrase's turn only
    // after the next phrase was received, naming no end of its audio: the
    // close may be of the first phrase alone, so it is no answer, however
    // late it was written. OpenAI's item of our commit, committed once the
    // service took that commit, holds all the rest: the live text is whole.
    it(`${provider.name}: a turn closed after later speech was received, naming no end, ${timeline ? 'is followed by the item of our commit' : 'is no answer'}`, async () => {
      await set(provider.settings);
      const service = arm(provider.service(), 'after');
      const { record, hwnd } = await dictate(() => until(() => service.fired, 'the first turn closed after the next phrase', 30_000));
      assert.ok(service.nextPhrase >= 1, 'the next phrase was received first');
      const field = await pastedField(session, hwnd);
      const want = timeline ? HEARD + AFTER_PAUSE : WHOLE;
      assert.equal(field.text, want, `pasted once; page log:\n${log.slice(-30).join('\n')}`);
      assert.equal(service.oneShots, timeline ? 0 : 1);
      assert.equal(record.asrText, want);
      arm(service, null);
    });

    // A turn closed before the speech, and the service says nothing more:
    // the words after it were never heard, so the live text is no answer.
    it(`${provider.name}: speech after the last closed turn that the service never answers is recognised once more`, async () => {
      await set(provider.settings);
      const service = arm(provider.service(), 'late');
      const { record, hwnd } = await dictate();
      assert.ok(service.fired, 'a turn closed before the speech');
      const field = await pastedField(session, hwnd);
      assert.equal(field.text, WHOLE, `the whole dictation pasted once; page log:\n${log.slice(-30).join('\n')}`);
      assert.equal(service.oneShots, 1, 'one one-shot request');
      assert.equal(record.asrText, WHOLE);
      arm(service, null);
    });
  }

  // A service that floods the running text while the user speaks and after:
  // the release is heard and the end of the audio reaches the service. The
  // fake microphone's file plays again and again, with pauses between, and
  // Gemini says nothing of where its turn's audio ends: its one turn may be
  // of the first phrase only, so the whole recording is recognised once more.
  it('Gemini live: a flood of large running texts never holds back the release', async () => {
    await set(providers[0].settings);
    const service = arm(gemini.service, 'flood');
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await holdUntilRecording(session);
    await until(() => service.flooded >= 500, 'the flood under way', 60_000);
    await ok('sim:key', { vk: RIGHT_CTRL, down: false });
    const field = await pastedField(session, opened.hwnd);
    assert.ok(service.fired, 'the end of the audio reached the service');
    assert.equal(field.text, WHOLE);
    assert.equal(service.oneShots, 1, 'one one-shot request');
    arm(service, null);
  });

  it('a dropped session whose one-shot request fails too shows the failure and keeps it in history with its recording', async () => {
    await set(providers[0].settings);
    const service = arm(gemini.service, 'drop', true);
    const { record, field } = await dictate();
    assert.ok(service.fired, 'the live session met the fault');
    assert.ok(service.oneShots >= 1, 'the recording was sent once more');
    assert.equal(field.text, '');
    assert.ok(record.failReasonCode, `a failure is recorded (${JSON.stringify(record)})`);
    assert.ok((await stat(record.audioFilePath)).size > 44 + 16000 * 2, 'the recording is kept');
    await overlay.waitForFunction(() => document.body.innerText.includes('Recognition failed'), null, { timeout: 15_000 });
    arm(service, null);
  });
});
