// Context capture and insertion end to end: the page asks for the recording
// context of the focused field and has text pasted into simulated
// applications, which are then read back from the simulated desktop.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { call, callOk, startSimSession, until } from './harness.mjs';

const SENTENCE = '你好，世界。\nHello, world.';


describe('context and paste on the simulated desktop', () => {
  let session;
  let main;

  before(async () => {
    session = await startSimSession();
    main = session.main;
  });
  after(() => session?.stop());

  const ok = (cmd, args) => callOk(main, cmd, args);

  it('answers the snapshot and text context of the focused field', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit', text: 'Dear team,\r\nthanks for ' });
    const { appContext, probe } = await ok('get_recording_context', { includeTextContext: true });
    assert.equal(appContext.reason, 'recording_start');
    assert.equal(appContext.hwnd, opened.hwnd);
    assert.equal(appContext.focusHwnd, opened.focusHwnd);
    assert.equal(appContext.processName, 'notepad.exe');
    assert.equal(appContext.controlType, 'Edit');
    assert.deepEqual(appContext.textContext, {
      selectedText: '', selectionTruncated: false, source: 'text_pattern2', textAfter: '', textBefore: 'Dear team,\nthanks for ',
    });
    assert.deepEqual(appContext.textContextDiag.result, 'captured');
    assert.equal(probe.hwnd, appContext.hwnd);
    assert.equal(probe.pid, appContext.pid);
    assert.equal(probe.verdict, 'editable');
    assert.equal(probe.gate, 'caret');
    assert.equal(probe.probeId, probe.startedAt);
    assert.ok(probe.startedAt <= probe.completedAt);

    const plain = await ok('get_recording_context', {});
    assert.equal('textContext' in plain.appContext, false);
    assert.equal('textContextDiag' in plain.appContext, false);
    assert.equal((await ok('get_active_app_context')).reason, 'query');
    assert.equal((await ok('get_probe_result')).gate, 'caret');
  });

  for (const kind of ['edit', 'browser']) {
    it(`pastes Chinese and English with a line break into a ${kind} and gives the clipboard back`, async () => {
      const opened = await ok('sim:open_app', { kind });
      await ok('sim:clipboard', { text: "the user's own" });
      const result = await ok('paste_text', {
        text: SENTENCE, hwnd: opened.hwnd, focusHwnd: opened.focusHwnd, restoreClipboard: true,
      });
      assert.deepEqual(Object.keys(result), ['ok', 'strategy', 'reason', 'detail', 'uncertain']);
      assert.equal(result.ok, true, result.detail);
      assert.equal(result.strategy, kind === 'edit' ? 'wm_paste' : 'send_input');
      const field = await ok('sim:field', { window: opened.hwnd });
      assert.equal(field.text, SENTENCE);
      await until(async () => (await ok('sim:clipboard')).text === "the user's own", 'the clipboard to come back');
    });
  }

  it('answers bad input clearly and never loses the clipboard', async () => {
    const typed = await call(main, 'get_recording_context', { includeTextContext: 'true' });
    assert.equal(typed.ok, false);
    assert.match(typed.error, /invalid args `includeTextContext` for command `get_recording_context`/);

    const numeric = await call(main, 'paste_text', { text: 'x', hwnd: 123 });
    assert.equal(numeric.ok, false);
    assert.match(numeric.error, /invalid args `hwnd` for command `paste_text`/);

    // A text the clipboard would cut at its NUL is refused whole.
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await ok('sim:clipboard', { text: 'mine' });
    const junk = await ok('paste_text', { text: 'a\u0000b', hwnd: 'junk', focusHwnd: '-', restoreClipboard: true });
    assert.equal(junk.ok, false);
    assert.equal(junk.reason, 'text_contains_nul');
    assert.equal((await ok('sim:field', { window: opened.hwnd })).text, '');
    assert.equal((await ok('sim:clipboard')).text, 'mine');

    // A focus window outside the target names another application: refused.
    const browser = await ok('sim:open_app', { kind: 'browser' });
    const foreign = await ok('paste_text', { text: 'x', hwnd: browser.hwnd, focusHwnd: opened.focusHwnd });
    assert.equal(foreign.ok, false);
    assert.equal(foreign.reason, 'target_lost');
    assert.equal((await ok('sim:field', { window: opened.hwnd })).text, '');
    assert.equal((await ok('sim:field', { window: browser.hwnd })).text, '');
    assert.equal((await ok('sim:clipboard')).text, 'mine');

    const big = 'x'.repeat(10 * 1024 * 1024);
    const large = await call(main, 'paste_text', { text: big, hwnd: opened.hwnd, restoreClipboard: true });
    if (large.ok) {
      assert.equal(large.value.ok, true, large.value.detail);
      await until(async () => (await ok('sim:clipboard')).text === 'mine', 'the clipboard after a 10 MB paste', 60000);
    } else {
      assert.match(large.error, /\S/);
      assert.equal((await ok('sim:clipboard')).text, 'mine');
    }
  });

  it('a desktop in front takes no keys: the text goes to the clipboard and the card', async () => {
    await ok('sim:open_app', { kind: 'shell' });
    const result = await ok('paste_text', { text: SENTENCE, hwnd: null, focusHwnd: null, restoreClipboard: null });
    assert.equal(result.strategy, 'overlay_fallback');
    assert.equal(result.reason, 'not_editable');
    assert.equal((await ok('sim:clipboard')).text, SENTENCE);
  });
});
