// A push-to-talk press while a restore of 200,000 history records writes
// its import: the real program on the simulated desktop, the page in
// headless Chromium, the companion server. The recording starts while the
// restore still holds the database, and what the dictation stores lands
// once the restore is done, on top of the restored history.
import assert from 'node:assert/strict';
import { statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, holdUntilRecording, startDictationSession } from './companion.mjs';
import { call, callOk, until } from './harness.mjs';
import { crc32, zipBytes } from './zipForge.mjs';

const RECORDS = 200_000;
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

describe('a dictation pressed during a large restore', () => {
  let session;

  before(async () => {
    session = await startDictationSession();
  });
  after(async () => {
    await session?.stop();
  });

  it('records from the press while the restore runs, and stores its run once the restore is done', async () => {
    const { main, log, wav, app } = session;
    const ok = (cmd, args) => callOk(main, cmd, args);
    const archive = path.join(session.dir, 'large.zip');
    largeBackup(archive);
    const opened = await ok('sim:open_app', { kind: 'edit' });

    // The import writes its records into the write-ahead log as it goes:
    // once the log has grown by megabytes, the restore holds the database.
    const wal = path.join(path.dirname(path.dirname(app.logFile)), 'vokra.db-wal');
    const before = sizeOf(wal);
    let restoreEnded = false;
    const restore = call(main, 'import_full', { inPath: archive }).then((r) => {
      restoreEnded = true;
      return r;
    });
    await until(() => restoreEnded || sizeOf(wal) > before + (4 << 20), 'the restore to write its import', 120_000);
    assert.equal(restoreEnded, false, 'the restore ended before the test could press; it needs more records');

    await holdUntilRecording(session);
    const startedDuringRestore = !restoreEnded;
    await sleep(wav.seconds * 1000 + 300);
    await ok('sim:key', { vk: RIGHT_CTRL, down: false });
    assert.ok(startedDuringRestore, `the recording started only once the restore had ended; page log:\n${log.slice(-30).join('\n')}`);

    const restored = await restore;
    assert.deepEqual(restored, { ok: true, value: null });
    const field = await until(async () => {
      const f = await ok('sim:field', { window: opened.hwnd });
      return f.text !== '' && f;
    }, 'the dictation in the edit control', 120_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${log.slice(-40).join('\n')}`);
    });
    // The run is stored after the restore replaced the history, so it stays.
    const [newest] = await until(async () => {
      const list = await ok('history_list', { query: { limit: 1 } });
      return list.length > 0 && !String(list[0].id).startsWith('restored-') && list;
    }, 'the run in history', 60_000);
    assert.equal(newest.llmText, field.text);
    assert.equal(await ok('history_count', { query: {} }), RECORDS + 1);
    assert.equal(await ok('store_get', { key: 'e2eMarker' }), 'restored');
  });
});
