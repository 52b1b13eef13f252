// A dictation whose record the database refuses (as a full disk does): the
// real program on the simulated desktop, the pages in headless Chromium,
// the companion server. The text is still pasted, and the overlay tells the
// user, in the interface's language, that the dictation was not saved in
// history; nothing of it is left behind.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pastedField, sayOnce, startDictationSession } from './companion.mjs';
import { callOk, openPage, until } from './harness.mjs';

describe('a dictation the database refuses to keep', () => {
  let session;
  let overlay;

  before(async () => {
    session = await startDictationSession({ 'ui.language': 'zh-CN' });
    overlay = await openPage(session.browser, await session.app.waitForWindow('overlay', 10_000));
  });
  after(async () => {
    await session?.stop();
  });

  it('is pasted, and the overlay says it was not saved in history', async () => {
    const { main, app, log } = session;
    const data = path.dirname(path.dirname(app.logFile));
    // Every new record fails the way a full disk fails it.
    execFileSync('sqlite3', [
      path.join(data, 'vokra.db'),
      "CREATE TRIGGER refuse_history BEFORE INSERT ON history_records BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
    ]);
    const opened = await callOk(main, 'sim:open_app', { kind: 'edit' });
    await sayOnce(session);
    const field = await pastedField(session, opened.hwnd);
    assert.notEqual(field.text, '');

    const toast = () => overlay.evaluate(() => document.querySelector('.ov-toast')?.textContent ?? '');
    await until(async () => (await toast()) === '这次听写没有存进历史记录', 'the notice on the overlay', 30_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${log.slice(-30).join('\n')}`);
    });
    assert.equal(await callOk(main, 'history_count', { query: {} }), 0);
    // The recording of a run that has no record is not kept either.
    await until(() => readdirSync(path.join(data, 'audio')).length === 0, 'the recording taken back', 10_000);
  });
});
