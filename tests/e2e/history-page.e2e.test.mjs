// The history page against the running program, its real SQLite store and
// the real companion server: paging and search over many records, edits,
// a delete the store refuses, the export, and a recording made by a real
// dictation played back, transcribed again and sent as a correction.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, holdUntilRecording, startDictationSession } from './companion.mjs';
import { checkServerPaste, plain } from './heard.mjs';
import { callOk, pageErrors, until } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const DAY = 86_400_000;

describe('history page on the running program', () => {
  let session;
  let main;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const records = (query = {}) => ok('history_list', { query });
  const rows = () => main.getByTestId('history-row');
  const open = async () => {
    await main.evaluate(() => (window.location.hash = '#/history'));
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await main.getByTestId('history-page').waitFor({ timeout: 10000 });
  };
  const database = () => path.join(session.app.home, '.local', 'share', 'com.vokra.app', 'vokra.db');
  const sql = (text) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', database(), text], { encoding: 'utf8' });

  before(async () => {
    session = await startDictationSession({ onboardingVersion: '0.2.5', 'ui.language': 'en', aiEnabled: false });
    main = session.main;
  });
  after(async () => {
    await session?.stop();
  });

  it('a dictation\'s recording plays back, is transcribed again through the server and sent as a correction, then withdrawn', async () => {
    const { wav, log } = session;
    await ok('sim:open_app', { kind: 'edit' });
    const since = await holdUntilRecording(session);
    await sleep(wav.seconds * 1000 + 300);
    await ok('sim:key', { vk: RIGHT_CTRL, down: false });
    const made = await until(async () => {
      const list = await records();
      return list.length === 1 && list[0].audioFilePath && list[0];
    }, 'the record with its recording', 30_000);
    await checkServerPaste(session, made.asrText, since);

    // The stored record is changed so the re-run must overwrite it.
    await ok('history_update', { id: made.id, patch: { asrText: 'stale', llmText: 'stale', workMode: 'local', asrMs: 1 } });
    await open();
    const row = rows().first();
    await row.getByTestId('expand').click();
    await row.getByTestId('play').click();
    await row.getByTestId('playback-bar').waitFor({ timeout: 10000 });
    assert.match(await row.getByTestId('playback-bar').textContent(), /00:0\d \/ 00:0[3-9]/);

    await row.getByTestId('transcribe-again').click();
    const rerun = await until(async () => {
      const [r] = await records();
      return r.asrText !== 'stale' && r;
    }, 'the record to be transcribed again', 40_000);
    assert.equal(plain(rerun.asrText), plain(made.asrText));
    assert.equal(rerun.workMode, 'server');
    assert.ok(rerun.llmText.length > 0 && rerun.isEmpty === false);
    assert.ok(rerun.asrMs > 1);
    await until(() => row.getByTestId('history-text').textContent().then((t) => t !== 'stale'), 'the row to show the new text');

    // A correction: the server accepts it, the record keeps its id; withdrawn, the id goes.
    await row.getByTestId('fix-transcription').click();
    const dialog = main.getByTestId('correction-dialog');
    const submit = dialog.getByRole('button', { name: 'Submit correction' });
    await dialog.getByTestId('correction-text').fill(`  ${rerun.asrText}\n`);
    assert.equal(await dialog.getByTestId('diff-count').textContent(), 'No changes yet');
    assert.equal(await submit.isDisabled(), true, 'blank space around the raw text is no change');
    await dialog.getByTestId('correction-text').fill('go forward ten metres at once');
    await dialog.getByTestId('consent').check();
    await submit.click();
    const sent = await until(async () => (await records())[0].asrCorrectionId, 'the correction id on the record', 15_000);
    assert.match(sent, /^c-/);
    assert.equal(await ok('store_get', { key: 'asrCorrectionConsentVersion' }), '1');
    assert.match(await dialog.getByTestId('correction-submitted').textContent(), new RegExp(sent));
    await dialog.getByRole('button', { name: 'Withdraw' }).click();
    await until(async () => (await records())[0].asrCorrectionId === null, 'the correction to be cleared');
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    // A recording over the upload limit is refused before anything is sent.
    const big = path.join(path.dirname(made.audioFilePath), 'huge.wav');
    const bytes = Buffer.alloc(10_485_761);
    (await readFile(made.audioFilePath)).copy(bytes, 0, 0, 44);
    await writeFile(big, bytes);
    await ok('history_update', { id: made.id, patch: { audioFilePath: big } });
    await open();
    await rows().first().getByTestId('expand').click();
    await rows().first().getByTestId('fix-transcription').click();
    await dialog.getByTestId('correction-text').fill('something else entirely');
    await submit.click();
    assert.equal(await dialog.getByTestId('correction-error').textContent(), 'The recording is too large to submit');
    assert.equal((await records())[0].asrCorrectionId, null);
    assert.deepEqual(pageErrors(main), []);
  });

  it('shows 100 of 250 records, loads the rest, and finds a record by a field it does not show', async () => {
    const now = Date.now();
    // Oldest first, as dictations are written; the list answers the newest first.
    for (let i = 249; i >= 0; i--) {
      const record = { id: `bulk-${i}`, timestamp: now - (i + 2) * 3_600_000, llmText: `bulk note ${i}`, asrText: `bulk note ${i}`, charCount: 10 };
      if (i === 7) Object.assign(record, { appName: 'Zanzibar Notes', llmText: '50% done' });
      if (i === 8) Object.assign(record, { llmText: '500 apples' });
      await ok('history_add', { record });
    }
    await open();
    await until(async () => (await rows().count()) === 100, '100 rows');
    await main.getByTestId('load-more').click();
    await until(async () => (await rows().count()) === 200, '200 rows');
    await main.getByTestId('load-more').click();
    await until(async () => (await rows().count()) === 251, 'every row');
    assert.equal(await main.getByTestId('load-more').count(), 0);
    assert.ok((await main.getByTestId('history-day').count()) >= 10, 'grouped by day');

    await main.getByTestId('history-search').fill('zanzibar');
    await until(async () => (await rows().count()) === 1, 'the one match');
    assert.equal(await rows().first().getByTestId('history-text').textContent(), '50% done');
    await main.getByTestId('history-search').fill('50%');
    await until(async () => (await rows().count()) === 1 && (await rows().first().getByTestId('history-text').textContent()) === '50% done', '% as text');
    assert.equal(await rows().first().locator('mark').textContent(), '50%');
    await main.getByTestId('history-search').fill('no such words anywhere');
    await main.getByTestId('history-empty').waitFor();
    assert.equal(await main.getByTestId('history-empty').textContent(), 'No records match your search');
  });

  it('keeps an edit across a reload; a refused delete keeps the row and says why', async () => {
    await open();
    const row = main.locator('[data-testid=history-row][data-id="bulk-3"]');
    await row.getByTestId('expand').click();
    await row.getByRole('button', { name: 'Edit text' }).click();
    await row.getByTestId('history-edit').fill('edited by hand');
    await main.getByTestId('history-search').click();
    await until(async () => (await records({ keyword: 'edited by hand' })).length === 1, 'the edit in the store');
    const stored = (await records({ keyword: 'edited by hand' }))[0];
    assert.equal(stored.charCount, 14);
    assert.equal(stored.isEmpty, false);
    assert.equal(typeof stored.manualEditedAt, 'number');
    await open();
    assert.equal(await main.locator('[data-id="bulk-3"]').getByTestId('history-text').textContent(), 'edited by hand');

    sql("CREATE TRIGGER keep_history BEFORE DELETE ON history_records BEGIN SELECT RAISE(ABORT, 'records are kept'); END;");
    try {
      const victim = main.locator('[data-testid=history-row][data-id="bulk-4"]');
      await victim.hover();
      await victim.getByTestId('delete').click();
      await victim.getByTestId('row-error').waitFor();
      assert.match(await victim.getByTestId('row-error').textContent(), /^Couldn't delete: .*records are kept/);
      assert.equal((await records({ keyword: 'bulk note 4"' })).length, 1, 'still stored');
      assert.equal(await victim.count(), 1, 'still listed');
    } finally {
      sql('DROP TRIGGER keep_history;');
    }
    const victim = main.locator('[data-testid=history-row][data-id="bulk-5"]');
    await victim.hover();
    await victim.getByTestId('delete').click();
    await until(async () => (await victim.count()) === 0, 'the row to go');
    assert.equal((await records({ keyword: 'bulk note 5"' })).length, 0);
  });

  /** The export line once the export has ended: saved or failed (a full disk, say), never the progress. */
  async function exportOutcome(timeoutMs) {
    const line = main.getByTestId('export-line');
    return until(
      () => line.evaluate((p) => (p.textContent.startsWith('Saved to') || p.classList.contains('field-error') ? p.textContent : '')).catch(() => ''),
      'the export to end',
      timeoutMs,
    );
  }

  it('exports every record that matches the search to the file the save dialog names', async () => {
    await open();
    const target = path.join(session.dir, 'picked.json');
    await main.getByTestId('history-search').fill('bulk note 1');
    // The search applies after a pause in typing; the export takes the search the list shows.
    await until(async () => {
      const texts = await rows().getByTestId('history-text').allTextContents();
      return texts.length > 0 && texts.every((t) => t.includes('bulk note 1'));
    }, 'the list to show the search');
    await main.getByTestId('filter-starred').click();
    await ok('sim:answer_file_dialog', { answer: target });
    await main.getByTestId('history-export').click();
    assert.equal(await exportOutcome(), `Saved to ${target}`);
    const exported = JSON.parse(await readFile(target, 'utf8'));
    assert.deepEqual(exported.filters, { keyword: 'bulk note 1', favoriteOnly: false });
    // bulk note 1, 10-19, 100-199: the starred filter is not applied.
    assert.equal(exported.total, 111);
    assert.equal(exported.records.length, 111);
    assert.ok((await stat(target)).size > 1000);

    // A dialog closed without a name is a cancelled export.
    await main.getByTestId('history-export').click();
    await until(() => main.getByTestId('export-line').textContent().then((t) => t === 'Export canceled.', () => false), 'the cancelled line');
  });

  it('a record whose recording is gone says so for download and correction, and loses nothing', async () => {
    await ok('history_add', {
      record: {
        id: 'gone-audio', timestamp: Date.now(), llmText: 'where did it go', asrText: 'where did it go', workMode: 'server',
        audioFilePath: path.join(session.app.home, 'missing.wav'),
      },
    });
    await open();
    const row = main.locator('[data-testid=history-row][data-id="gone-audio"]');
    await row.getByTestId('expand').click();
    await row.getByRole('button', { name: 'Download audio' }).click();
    await until(() => row.getByTestId('download-line').textContent().then((t) => t === 'Download failed: Audio file is missing', () => false), 'the missing line');
    await row.getByTestId('fix-transcription').click();
    await main.getByTestId('correction-audio-missing').waitFor();
    assert.equal(await main.getByRole('button', { name: 'Submit correction' }).isDisabled(), true);
    await main.keyboard.press('Escape');
    await row.getByTestId('transcribe-again').click();
    await row.getByTestId('rerun-error').waitFor({ timeout: 10000 });
    assert.match(await row.getByTestId('rerun-error').textContent(), /^Couldn't transcribe again: /);
    assert.equal((await records({ keyword: 'where did it go' }))[0].llmText, 'where did it go');
  });

  // Two hundred of the export's pages and ten list answers' worth of records:
  // every one reaches the file, in order. Short records keep the database and
  // the file to a few tens of MB, as other tests share the temp folder.
  it('exports a history of 100,000 records with every record in the file', async () => {
    const COUNT = 100_000;
    // Straight into the store in one statement, and its journal folded back
    // into the database at once rather than left beside it as a second copy.
    sql(`DELETE FROM history_records;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${COUNT})
      INSERT INTO history_records (id, list_order, timestamp, raw_json)
      SELECT 'big-' || i, i, 1700000000000 - i,
             json_object('id', 'big-' || i, 'timestamp', 1700000000000 - i, 'llmText', 'dictated note ' || i, 'charCount', 20)
      FROM n;
      PRAGMA wal_checkpoint(TRUNCATE);`);
    await open();
    const target = path.join(session.dir, 'all.json');
    await ok('sim:answer_file_dialog', { answer: target });
    await main.getByTestId('history-export').click();
    assert.equal(await exportOutcome(120_000), `Saved to ${target}`);
    let exported;
    try {
      exported = JSON.parse(await readFile(target, 'utf8'));
    } finally {
      await rm(target, { force: true });
    }
    assert.equal(exported.total, COUNT);
    assert.equal(exported.records.length, COUNT);
    // Newest first, each record whole.
    exported.records.forEach((r, i) => {
      if (r.id !== `big-${i}` || r.llmText !== `dictated note ${i}` || r.timestamp !== 1700000000000 - i) assert.fail(`record ${i}: ${JSON.stringify(r).slice(0, 80)}`);
    });
    assert.deepEqual(exported.filters, { keyword: '', favoriteOnly: false });
  });
});
