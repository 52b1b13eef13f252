// A selection edit end to end: text selected in a simulated edit control,
// an instruction spoken into the fake microphone, recognition by the real
// companion server, the clean-up by the user's own model (a fake
// OpenAI-compatible server on 127.0.0.1), and the edit pasted over the
// selection.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, startDictationSession } from './companion.mjs';
import { startFakeModelServer } from './fakeModel.mjs';
import { call, until } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const EDITED = 'Bonjour tout le monde.';

describe('a spoken edit of selected text', () => {
  let session;
  let wav;
  let model;
  let main;
  let console = [];

  const ok = async (cmd, args) => {
    const r = await call(main, cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${r.error}`);
    return r.value;
  };
  const pageLog = () => console.slice(-40).join('\n');

  before(async () => {
    model = await startFakeModelServer(EDITED);
    session = await startDictationSession({
      onboardingVersion: '0.2.5',
      aiEnabled: true,
      contextAwareWritingEnabled: true,
      'server.aiSource': 'custom',
      'cloudAi.provider': 'openai_compat',
      'cloudAi.apiUrl': model.url,
      'cloudAi.apiKey': 'sk-local',
      'cloudAi.model': 'edit-model',
    });
    ({ wav, main, log: console } = session);
  });
  after(async () => {
    await session?.stop();
    await model?.close();
  });

  it('sends the selection-edit prompt with the selection to the model and pastes its answer over the selection', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit', text: 'Hello everyone. Keep this.' });
    await ok('sim:select', { window: opened.hwnd, start: 0, end: 15 });
    await ok('sim:key', { vk: RIGHT_CTRL, down: true });
    await until(() => console.some((line) => line.includes('[recorder] Start sent')), 'the start', 15_000);
    await sleep(wav.seconds * 1000 + 300);
    await ok('sim:key', { vk: RIGHT_CTRL, down: false });

    const field = await until(async () => {
      const f = await ok('sim:field', { window: opened.hwnd });
      return f.text !== 'Hello everyone. Keep this.' && f;
    }, 'the edit in the control', 30_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${pageLog()}`);
    });
    assert.equal(field.text, `${EDITED} Keep this.`, pageLog());

    assert.equal(model.requests.length, 1, JSON.stringify(model.requests));
    const [request] = model.requests;
    assert.equal(request.body.model, 'edit-model');
    const system = request.body.messages.find((m) => m.role === 'system')?.content ?? '';
    const user = request.body.messages.filter((m) => m.role === 'user').map((m) => m.content).join('\n');
    assert.ok(system.startsWith('你是“选中文本编辑器”。'), system);
    assert.ok(user.includes('<selected_text>Hello everyone.</selected_text>'), user);

    // The spoken instruction reaches the model as the server recognised it.
    const [record] = await ok('history_list', { query: {} });
    assert.ok(record.asrText.trim() !== '' && user.includes(`<asr_text>\n${record.asrText.trim()}\n</asr_text>`), user);
    assert.equal(record.llmText, EDITED);
    assert.equal(record.aiSource, 'custom');
    assert.equal(record.aiStatus, 'applied');
  });
});
