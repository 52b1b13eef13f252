// Dictations whose record the database refuses: the real program on the
// simulated desktop, the pages in headless Chromium, the companion server,
// in both languages. The text is still pasted or shown, and the overlay
// tells the user which dictation was not saved in history, once nothing the
// user still needs is on it; nothing of a refused dictation is left behind.
// The refusals are real: a trigger that fails as a full disk does, and a
// write lock held by another process past the program's wait. What is
// recognised does not matter here, so the companion answers its scripted
// text: how long a clip is costs nothing, however busy the machine.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { holdUntilRecording, pastedField, RIGHT_CTRL, sayOnce, startDictationSession } from './companion.mjs';
import { callOk, dictationRecord, holdDatabase, openOverlayPage, until } from './harness.mjs';

const WORDS = {
  'zh-CN': { thisOne: '这次听写没有存进历史记录', earlier: '之前的一次听写没有存进历史记录' },
  en: { thisOne: 'This dictation was not saved in history', earlier: 'An earlier dictation was not saved in history' },
};

for (const [language, words] of Object.entries(WORDS)) {
  describe(`a dictation the database refuses to keep (${language})`, () => {
    let session;
    let overlay;
    let data;
    let db;

    const refusals = () => session.log.filter((line) => line.includes('[history] Failed to write history entry')).length;
    const toast = () => overlay.evaluate(() => document.querySelector('.ov-toast')?.textContent ?? '');
    const waitToast = (text) =>
      until(async () => (await toast()) === text, `"${text}" on the overlay`, 30_000).catch((error) => {
        throw new Error(`${error.message}; page log:\n${session.log.slice(-30).join('\n')}`);
      });
    /** The overlay's states from now on, in the order the program sent them. */
    const watchStates = () => overlay.evaluate(() => (window.__states = []));
    const states = () => overlay.evaluate(() => window.__states.filter((state, i, all) => state !== all[i - 1]));
    const recordings = () => readdirSync(path.join(data, 'audio')).length;

    before(async () => {
      session = await startDictationSession({ 'ui.language': language }, { companionArgs: ['--recognizer', 'scripted'] });
      overlay = await openOverlayPage(session);
      await overlay.evaluate(() => window.__VOKRA__.listen('overlay-state', (p) => window.__states?.push(p.state)));
      data = path.dirname(path.dirname(session.app.logFile));
      db = path.join(data, 'vokra.db');
    });
    after(async () => {
      await session?.stop();
    });

    it('is pasted, and the overlay says it was not saved in history', async () => {
      const { main } = session;
      // Every new record fails the way a full disk fails it.
      execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, "CREATE TRIGGER refuse_history BEFORE INSERT ON history_records BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"]);
      try {
        const opened = await callOk(main, 'sim:open_app', { kind: 'edit' });
        await sayOnce(session);
        const field = await pastedField(session, opened.hwnd);
        assert.notEqual(field.text, '');
        await waitToast(words.thisOne);
        assert.equal(await callOk(main, 'history_count', { query: {} }), 0);
        // The recording of a run that has no record is not kept either.
        await until(() => recordings() === 0, 'the recording taken back', 10_000);
      } finally {
        execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, 'DROP TRIGGER refuse_history;']);
      }
    });

    it('refused while its result card is up, leaves the card until it is closed, then says so', async () => {
      const { main } = session;
      const records = await callOk(main, 'history_count', { query: {} });
      const lock = await holdDatabase(db);
      try {
        // A window that takes no text: the words go to the result card.
        await callOk(main, 'sim:open_app', { kind: 'shell' });
        const refused = refusals();
        await watchStates();
        await sayOnce(session);
        await overlay.locator('.ov-result-card').waitFor({ timeout: 30_000 });
        await until(() => refusals() > refused, 'the record refused after the database wait', 60_000);
        // The card is still there to be closed: the notice did not take its place.
        await overlay.locator('.ov-result-card .ov-icon-button').click({ timeout: 5_000 });
        await waitToast(words.thisOne);
        const shown = await states();
        const card = shown.indexOf('fallback');
        assert.ok(card >= 0 && shown.indexOf('blank', card) < shown.indexOf('toast', card), `overlay states: ${shown.join(', ')}`);
      } finally {
        await lock.release();
      }
      assert.equal(await callOk(main, 'history_count', { query: {} }), records);
      await until(() => recordings() === records, 'the refused recording taken back', 10_000);
    });

    it('refused while the next dictation records, is told as an earlier one once the next one, which is kept, is pasted', async () => {
      const { main } = session;
      const lock = await holdDatabase(db);
      let released = false;
      try {
        const first = await callOk(main, 'sim:open_app', { kind: 'edit' });
        const refused = refusals();
        await sayOnce(session);
        await pastedField(session, first.hwnd);
        const second = await callOk(main, 'sim:open_app', { kind: 'edit' });
        await watchStates();
        const since = await holdUntilRecording(session);
        // The database's wait (and the wait of the take-back behind it) outlasts a start.
        assert.equal(refusals(), refused, 'the first record was refused before the next dictation recorded');
        await until(() => refusals() > refused, 'the first record refused after the database wait', 60_000);
        await lock.release();
        released = true;
        // Let go once the refusal is logged: the page said it before that
        // line, so a notice shown at once is among the states before the end.
        await callOk(main, 'sim:key', { vk: RIGHT_CTRL, down: false });
        const field = await pastedField(session, second.hwnd);
        await waitToast(words.earlier);
        const record = await dictationRecord(main, since);
        assert.equal(record.llmText, field.text);
        // Nothing covered the recording that was running when the refusal came.
        const shown = await states();
        const ended = shown.indexOf('thinking');
        assert.ok(ended > 0 && !shown.slice(0, ended).includes('toast'), `overlay states: ${shown.join(', ')}`);
      } finally {
        if (!released) await lock.release();
      }
    });
  });
}
