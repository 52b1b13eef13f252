// A push-to-talk press while a restore of 1,000,000 history records writes
// its import: the real program on the simulated desktop, the page in
// headless Chromium, the companion server. The recording starts and the
// text is pasted while the restore still holds the database; what the
// dictation stores waits for the restore and lands on top of the restored
// history, also when the program is quit while it waits.
import assert from 'node:assert/strict';
import { statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, holdUntilRecording, pastedField, startDictationSession } from './companion.mjs';
import { bridgeClient, call, callOk, exitWithin, startVokra, until } from './harness.mjs';
import { crc32, zipBytes } from './zipForge.mjs';

// Enough that the import outlasts a whole dictation (speech, recognition, paste) on a fast machine.
const RECORDS = 1_000_000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function largeBackup(file) {
  const history = Array.from({ length: RECORDS }, (_, i) => ({
    id: `restored-${i}`, timestamp: 1_700_000_000_000 + i, text: `restored record number ${i}`, workMode: 'server',
  }));
  const doc = Buffer.from(JSON.stringify({ kind: 'full', formatVersion: 1, appSettings: { e2eMarker: 'restored' }, history }));
  writeFileSync(file, zipBytes([{ name: 'backup.json', deflated: zlib.deflateRawSync(doc), size: doc.length, crc: crc32(doc) }]));
}

const sizeOf = (file) => {
  try {
    return statSync(file).size;
  } catch {
    return 0;
  }
};

/**
 * Starts a restore of `RECORDS` records and, once it holds the database,
 * dictates into a fresh edit control: answers once the text is pasted,
 * asserting it was pasted (and a quick command answered) before the restore
 * ended.
 */
async function dictateDuringRestore(session) {
  const { main, log, wav, app } = session;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const archive = path.join(session.dir, 'large.zip');
  largeBackup(archive);
  const opened = await ok('sim:open_app', { kind: 'edit' });

  // The import writes its records into the write-ahead log as it goes:
  // once the log has grown by megabytes, the restore holds the database.
  const wal = path.join(path.dirname(path.dirname(app.logFile)), 'vokra.db-wal');
  const before = sizeOf(wal);
  const state = { ended: false };
  // A page closed under the call (the program quit) ends it too.
  state.restore = call(main, 'import_full', { inPath: archive }).catch((error) => ({ ok: false, error: String(error) })).then((r) => {
    state.ended = true;
    return r;
  });
  await until(() => state.ended || sizeOf(wal) > before + (4 << 20), 'the restore to write its import', 120_000);
  if (state.ended) {
    // A refusal (no room, say) is the program's answer, not a fast restore.
    const answer = await state.restore;
    assert.fail(`the restore ended before the test could press: ${JSON.stringify(answer)}`);
  }

  await holdUntilRecording(session);
  const startedDuringRestore = !state.ended;
  await sleep(wav.seconds * 1000 + 300);
  await ok('sim:key', { vk: RIGHT_CTRL, down: false });
  assert.ok(startedDuringRestore, `the recording started only once the restore had ended; page log:\n${log.slice(-30).join('\n')}`);

  state.field = await pastedField(session, opened.hwnd);
  assert.equal(state.ended, false, `the paste waited for the restore; page log:\n${log.slice(-30).join('\n')}`);
  // A quick command still answers: the record waits for the restore off
  // the command thread, and nothing of this run is stored yet.
  assert.equal(await ok('store_get', { key: 'e2eMarker' }), null);
  assert.equal(await ok('history_count', { query: {} }), 0);
  assert.equal(state.ended, false, 'the restore ended before the quick commands answered');
  return state;
}

async function newestRecord(list) {
  const [newest] = await until(async () => {
    const records = await list();
    return records.length > 0 && !String(records[0].id).startsWith('restored-') && records;
  }, 'the run in history', 60_000);
  return newest;
}

describe('a dictation that ends during a large restore', () => {
  let session;

  before(async () => {
    session = await startDictationSession();
  });
  after(async () => {
    await session?.stop();
  });

  it('pastes while the restore runs, and stores its record once the restore is done', async () => {
    const ok = (cmd, args) => callOk(session.main, cmd, args);
    const run = await dictateDuringRestore(session);
    assert.deepEqual(await run.restore, { ok: true, value: null });
    // The run is stored after the restore replaced the history, so it stays.
    const newest = await newestRecord(() => ok('history_list', { query: { limit: 1 } }));
    assert.equal(newest.llmText, run.field.text);
    assert.equal(await ok('history_count', { query: {} }), RECORDS + 1);
    assert.equal(await ok('store_get', { key: 'e2eMarker' }), 'restored');
  });
});

describe('a program quit while a dictation waits for a restore', () => {
  let session;
  let again;

  before(async () => {
    session = await startDictationSession();
  });
  after(async () => {
    await again?.stop();
    await session?.stop();
  });

  it('finishes the restore and stores the waiting record before it exits', async () => {
    const run = await dictateDuringRestore(session);
    session.app.child.kill('SIGTERM');
    const exit = await exitWithin(session.app, 180_000, 'SIGTERM');
    assert.deepEqual(exit, { code: 0, signal: null });

    again = await startVokra(['--platform=sim'], {}, { home: session.app.home });
    const bridge = await bridgeClient(again);
    const newest = await newestRecord(() => bridge.callOk('history_list', { query: { limit: 1 } }));
    assert.equal(newest.llmText, run.field.text);
    assert.equal(await bridge.callOk('history_count', { query: {} }), RECORDS + 1);
    assert.equal(await bridge.callOk('store_get', { key: 'e2eMarker' }), 'restored');
  });
});
