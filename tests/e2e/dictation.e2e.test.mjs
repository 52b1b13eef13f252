// The main road end to end: push-to-talk on the simulated desktop, speech
// from a fake microphone in headless Chromium, recognition by the real
// companion server (pocketsphinx), the text pasted into a simulated edit
// control and the run stored in history with its recording. A spoken edit of
// selected text goes to the user's own model, a fake OpenAI-compatible
// server on 127.0.0.1.

import assert from 'node:assert/strict';
import { stat } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, sayOnce, startDictationSession } from './companion.mjs';
import { SENTENCE, checkServerPaste, plain, serverHears } from './heard.mjs';
import { startFakeModelServer } from './fakeModel.mjs';
import { callOk, dictationRecord, until } from './harness.mjs';


const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const EDITED = 'Bonjour tout le monde.';

describe('dictation on the simulated desktop with the companion server', () => {
  let session;
  let wav;
  let server;
  let main;
  let model;
  let console = [];

  const ok = (cmd, args) => callOk(main, cmd, args);
  const logged = (text) => console.some((line) => line.includes(text));
  const count = (text) => console.filter((line) => line.includes(text)).length;
  const waitLogged = (text, timeoutMs = 15_000) => until(() => logged(text), `"${text}" in the page log`, timeoutMs);
  const history = async () => ok('history_list', { query: {} });
  const press = (down) => ok('sim:key', { vk: RIGHT_CTRL, down });

  before(async () => {
    model = await startFakeModelServer(EDITED);
    session = await startDictationSession({ contextAwareWritingEnabled: true });
    ({ wav, server, main, log: console } = session);
  });
  after(async () => {
    await session?.stop();
    await model?.close();
  });

  it('the companion server hears the test sentence, without the browser', async () => {
    assert.match(plain(await serverHears(server.port, wav.file)), SENTENCE);
  });

  it('pastes what was said into the focused edit control and keeps the run in history', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await ok('sim:clipboard', { text: "the user's own" });
    const since = Date.now();
    await press(true);
    await waitLogged('[recorder] Start sent');
    await sleep(wav.seconds * 1000 + 300);
    await press(false);
    const field = await until(async () => {
      const f = await ok('sim:field', { window: opened.hwnd });
      return f.text !== '' && f;
    }, 'text in the edit control', 30_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${console.slice(-40).join('\n')}`);
    });
    // The microphone is captured in real time and a starved browser drops
    // frames: the paste is what the server hears in the recording kept.
    await checkServerPaste(session, field.text, since);
    const record = await dictationRecord(main, since);
    assert.equal(record.workMode, 'server');
    assert.equal(record.llmText, field.text);
    assert.equal(record.asrText.toLowerCase().replace(/\.$/, ''), field.text.toLowerCase().replace(/\.$/, ''));
    assert.ok(record.audioDurationSec > 0 && record.audioDurationSec < wav.seconds + 1.5, `audio ${record.audioDurationSec}`);
    const size = (await stat(record.audioFilePath)).size;
    assert.equal(size, 44 + Math.round(record.audioDurationSec * 16000) * 2);
    await until(async () => (await ok('sim:clipboard')).text === "the user's own", 'the clipboard to come back');
  });

  it('a selection longer than an edit can see stays untouched; the result goes to a card and history', async () => {
    const long = 'word '.repeat(1400);
    const opened = await ok('sim:open_app', { kind: 'edit', text: long });
    await ok('sim:select', { window: opened.hwnd, start: 0, end: long.length });
    const since = await sayOnce(session);
    const record = await dictationRecord(main, since);
    await checkServerPaste(session, record.llmText, since);
    assert.ok(logged('Selection too long to edit; showing the result instead of pasting'), console.slice(-40).join('\n'));
    const field = await ok('sim:field', { window: opened.hwnd });
    assert.deepEqual([field.text, field.selStart, field.selEnd], [long, 0, long.length]);
    assert.ok(!field.messages.some((m) => /paste|ctrl\+v|replacesel/i.test(m)), field.messages.join(', '));
  });

  it('an instruction spoken over a selection reaches the own model with the selection-edit prompt, and its answer replaces the selection', async () => {
    const own = { 'server.aiSource': 'custom', 'cloudAi.provider': 'openai_compat', 'cloudAi.apiUrl': model.url, 'cloudAi.apiKey': 'sk-local', 'cloudAi.model': 'edit-model' };
    for (const [key, value] of Object.entries(own)) await ok('store_set', { key, value });
    try {
      const opened = await ok('sim:open_app', { kind: 'edit', text: 'Hello everyone. Keep this.' });
      await ok('sim:select', { window: opened.hwnd, start: 0, end: 15 });
      const since = await sayOnce(session);
      const field = await until(async () => {
        const f = await ok('sim:field', { window: opened.hwnd });
        return f.text !== 'Hello everyone. Keep this.' && f;
      }, 'the edit in the control', 30_000).catch((error) => {
        throw new Error(`${error.message}; page log:\n${console.slice(-40).join('\n')}`);
      });
      assert.equal(field.text, `${EDITED} Keep this.`);

      assert.equal(model.requests.length, 1, JSON.stringify(model.requests));
      const [request] = model.requests;
      assert.equal(request.body.model, 'edit-model');
      const system = request.body.messages.find((m) => m.role === 'system')?.content ?? '';
      const user = request.body.messages.filter((m) => m.role === 'user').map((m) => m.content).join('\n');
      assert.ok(system.startsWith('你是“选中文本编辑器”。'), system);
      assert.ok(user.includes('<selected_text>Hello everyone.</selected_text>'), user);
      // The spoken instruction reaches the model as the server recognised it.
      const record = await dictationRecord(main, since);
      assert.ok(record.asrText.trim() !== '' && user.includes(`<asr_text>\n${record.asrText.trim()}\n</asr_text>`), user);
      assert.deepEqual([record.llmText, record.aiSource, record.aiStatus], [EDITED, 'custom', 'applied']);
    } finally {
      await ok('store_set', { key: 'server.aiSource', value: 'managed' });
    }
  });

  it('a selection edit whose model gives no usable reply leaves the selection as it was', async () => {
    const own = { 'server.aiSource': 'custom', 'cloudAi.provider': 'openai_compat', 'cloudAi.apiUrl': model.url, 'cloudAi.apiKey': 'sk-local', 'cloudAi.model': 'edit-model' };
    for (const [key, value] of Object.entries(own)) await ok('store_set', { key, value });
    const unusable = [
      ['only its reasoning', { message: { role: 'assistant', content: '<think>The user wants this in French.</think>' }, finish_reason: 'stop' }],
      ['a reply cut off at the token limit', { message: { role: 'assistant', content: 'Bonjour tout' }, finish_reason: 'length' }],
    ];
    try {
      for (const [what, reply] of unusable) {
        model.reply = reply;
        const asked = model.requests.length;
        const opened = await ok('sim:open_app', { kind: 'edit', text: 'Hello everyone. Keep this.' });
        await ok('sim:select', { window: opened.hwnd, start: 0, end: 15 });
        const inserted = count('External text insertion');
        const since = await sayOnce(session);
        const record = await dictationRecord(main, since, { what: `the run with ${what} in history` });
        await until(() => count('External text insertion') > inserted, `the insertion after ${what}`, 15_000);
        assert.equal(model.requests.length, asked + 1, what);
        // The spoken instruction never replaces the selection.
        const field = await ok('sim:field', { window: opened.hwnd });
        assert.equal(field.text, 'Hello everyone. Keep this.', `${what}; page log:\n${console.slice(-30).join('\n')}`);
        assert.deepEqual([record.aiSource, record.aiStatus], ['custom', 'failed'], what);
      }
    } finally {
      model.reply = EDITED;
      await ok('store_set', { key: 'server.aiSource', value: 'managed' });
    }
  });

  it('a 0.3 s press writes nothing', async () => {
    // A loaded machine can stretch a 0.3 s press past 0.5 s of audio; such a
    // run is not the case under test, so the press is tried again once it ends.
    for (let attempt = 1; ; attempt++) {
      const before = (await history()).length;
      const [starts, shorts, stops] = ['[recorder] Start sent', 'Recording shorter than 0.5s', '[recorder] Stop sent'].map(count);
      await press(true);
      // Earlier runs logged their own start: wait for this run's.
      await until(() => count('[recorder] Start sent') > starts, 'the start', 15_000);
      await sleep(300);
      await press(false);
      const outcome = await until(
        () => (count('Recording shorter than 0.5s') > shorts ? 'short' : count('[recorder] Stop sent') > stops && 'long'),
        'the press to end',
        15_000,
      );
      if (outcome === 'short') {
        await sleep(300);
        assert.equal((await history()).length, before);
        return;
      }
      assert.ok(attempt < 3, 'three 0.3 s presses each recorded 0.5 s of audio or more');
      await until(async () => (await history()).length > before, 'the stretched run to reach history', 15_000);
    }
  });

  it('a server killed mid-recording ends in a failure kept in history with its recording', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await sleep(500);
    const heard = () => count('[audio] First PCM frame received');
    const framesBefore = heard();
    const starts = count('[recorder] Start sent');
    const since = Date.now();
    await press(true);
    await until(() => count('[recorder] Start sent') > starts, 'the start', 15_000);
    // The microphone opens beside the start: count the recording from its first frame.
    await until(() => heard() > framesBefore, 'the first audio frame', 15_000);
    await sleep(1500);
    const dropped = count('Connection dropped during an active recording');
    await server.kill();
    await until(() => count('Connection dropped during an active recording') > dropped, 'the dropped connection in the page log', 15_000);
    await press(false);
    const record = await dictationRecord(main, since, { what: 'the failed run in history', timeoutMs: 15_000 });
    assert.equal(record.failReasonCode, 'connection_lost');
    assert.equal(record.isEmpty, true);
    assert.ok((await stat(record.audioFilePath)).size > 44 + 16000 * 2);
    assert.equal((await ok('sim:field', { window: opened.hwnd })).text, '');
  });

  it('with the server gone a press is refused and nothing is written', async () => {
    const before = (await history()).length;
    const ignored = count('Provider not ready; ignored start-recording request');
    await press(true);
    await until(() => count('Provider not ready; ignored start-recording request') > ignored, 'the refused start in the page log', 15_000);
    await press(false);
    await sleep(300);
    assert.equal((await history()).length, before);
  });
});
