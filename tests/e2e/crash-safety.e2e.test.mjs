// The real program killed (SIGKILL) in the middle of its file work, then
// started again on the same data: a restore is wholly done or wholly undone,
// and no unfinished recording, backup or staging file survives the restart
// or ends up in a later backup. Also the refusals that keep hostile input
// from filling the disk or blocking the command thread.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import zlib from 'node:zlib';
import { bridgeClient, startVokra } from './harness.mjs';
import { crc32, zipBytes } from './zipForge.mjs';

// ---- the data folder as the test sees it ----

function dataDirs(home) {
  const data = path.join(home, '.local', 'share', 'com.vokra.app');
  return { data, audio: path.join(data, 'audio') };
}

const list = (dir) => (existsSync(dir) ? readdirSync(dir) : []);
const count = (dir) => {
  try {
    return readdirSync(dir).length;
  } catch {
    return -1;
  }
};

/** Blocks until `check()` holds or `ms` pass; answers whether it held. Busy on purpose: the program is quicker than a timer. */
function spinUntil(check, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) if (check()) return true;
  return false;
}

/**
 * Recordings enough for packing them to take a while, there while `body`
 * runs; removed after, so the tests that follow have the room of a small
 * temporary folder.
 */
async function withRecordings(audio, body) {
  mkdirSync(audio, { recursive: true });
  const names = Array.from({ length: 8 }, (_, i) => path.join(audio, `big${i}.wav`));
  try {
    names.forEach((name, i) => writeFileSync(name, Buffer.alloc(6 << 20, i)));
    await body();
  } finally {
    for (const name of names) rmSync(name, { force: true });
  }
}

async function killHard(app) {
  app.child.kill('SIGKILL');
  await app.exited;
}

/** Whatever the program left that is its own unfinished work. */
function leftovers(home) {
  const { data, audio } = dataDirs(home);
  const own = list(data).filter((n) => /^restore-|^\.restore-/.test(n));
  const hidden = list(audio).filter((n) => n.startsWith('.'));
  return [...own, ...hidden];
}

describe('a restore killed at any point', () => {
  const RECORDINGS = 3000;
  let home;
  let work;
  let app;
  let bridge;

  const archive = (kind) =>
    zipBytes([
      {
        name: 'backup.json',
        data: JSON.stringify({
          kind: 'full',
          formatVersion: 1,
          appSettings: { e2eMarker: kind },
          history: Array.from({ length: RECORDINGS }, (_, i) => ({ id: `${kind}-${i}`, timestamp: 1_700_000_000_000 + i, text: `${kind} record ${i}`, audioFilePath: `C:\\x\\rec${i}.wav` })),
          scope: { includeAudio: true, includeHistory: true },
        }),
      },
      ...Array.from({ length: RECORDINGS }, (_, i) => ({ name: `audio/rec${i}.wav`, data: recording(kind, i) })),
    ]);
  const recording = (kind, i) => `${kind.toUpperCase()}-${i}-`.padEnd(160 + (i % 7), kind === 'old' ? 'o' : 'n');

  async function restart() {
    bridge?.close();
    await app?.stop(); // the one running instance of this data folder
    app = await startVokra([], {}, { home });
    bridge = await bridgeClient(app);
  }

  /** 'old' or 'new', when history, the setting and every recording agree; fails otherwise. */
  async function state() {
    const marker = await bridge.callOk('store_get', { key: 'e2eMarker' });
    assert.ok(marker === 'old' || marker === 'new', `marker ${marker}`);
    const history = await bridge.callOk('history_list', { query: { limit: 10 * RECORDINGS } });
    assert.equal(history.length, RECORDINGS);
    const byId = new Map(history.map((h) => [h.id, h]));
    for (let i = 0; i < RECORDINGS; i++) {
      assert.equal(byId.get(`${marker}-${i}`)?.text, `${marker} record ${i}`, `history is wholly ${marker}`);
    }
    const { audio } = dataDirs(home);
    for (let i = 0; i < RECORDINGS; i++) {
      assert.equal(readFileSync(path.join(audio, `rec${i}.wav`), 'utf8'), recording(marker, i), `rec${i}.wav is ${marker} too`);
    }
    assert.deepEqual(list(audio).length, RECORDINGS);
    assert.deepEqual(leftovers(home), []);
    return marker;
  }

  before(async () => {
    work = await mkdtemp(path.join(os.tmpdir(), 'vokra-crash-'));
    home = path.join(work, 'home');
    mkdirSync(home);
    writeFileSync(path.join(work, 'old.zip'), archive('old'));
    writeFileSync(path.join(work, 'new.zip'), archive('new'));
    await restart();
    await bridge.callOk('import_full', { inPath: path.join(work, 'old.zip') });
    assert.equal(await state(), 'old');
  });
  after(async () => {
    bridge?.close();
    await app?.stop();
    await rm(work, { recursive: true, force: true });
  });

  it('comes back wholly old or wholly restored, with no staging files, from staging, placing, the database swap and after its commit', async () => {
    const { data } = dataDirs(home);
    const staging = path.join(data, 'restore-staging');
    const aside = path.join(data, 'restore-previous');
    const journal = path.join(data, 'restore-journal.json');
    const phases = {
      // Recordings being written to the side; nothing of the user's moved yet.
      staging: () => count(staging) >= RECORDINGS / 4 && !existsSync(journal),
      // Originals being set aside and replaced.
      placing: () => existsSync(journal) && count(aside) >= RECORDINGS / 4 && count(staging) > RECORDINGS / 4,
      // Every recording placed, the database not yet (or just) written.
      swap: () => existsSync(journal) && count(staging) === 0,
      // The database written, its set-aside originals being removed: every
      // recording had one, so fewer of them only happens after the commit.
      committed: () => existsSync(journal) && count(staging) === 0 && count(aside) >= 0 && count(aside) < RECORDINGS,
    };
    const outcomes = [];
    for (const [phase, reached] of Object.entries(phases)) {
      let hit = false;
      for (let attempt = 0; attempt < 8 && !hit; attempt++) {
        const { sent, answer } = bridge.start('import_full', { inPath: path.join(work, 'new.zip') });
        await sent;
        hit = spinUntil(reached, 30_000);
        if (hit) {
          await killHard(app);
        } else {
          const r = await answer;
          assert.ok(r.ok, r.error);
        }
        await restart();
        const after = await state();
        outcomes.push(`${phase}${hit ? '' : ' (missed)'}: ${after}`);
        if (after === 'new') await bridge.callOk('import_full', { inPath: path.join(work, 'old.zip') });
        assert.equal(await state(), 'old');
      }
      assert.ok(hit, `a kill landed while ${phase}; outcomes: ${outcomes.join(', ')}`);
    }
    // Killed before anything moved, the old data stays; killed after the database took the restore, it is finished.
    assert.match(outcomes.find((o) => o.startsWith('staging:')), /old$/);
    assert.match(outcomes.find((o) => o.startsWith('committed:')), /new$/);
  });
});

describe('unfinished files of a killed program', () => {
  let home;
  let app;
  let bridge;

  before(async () => {
    home = await mkdtemp(path.join(os.tmpdir(), 'vokra-crash-'));
  });
  after(async () => {
    bridge?.close();
    await app?.stop();
    await rm(home, { recursive: true, force: true });
  });

  async function restart() {
    bridge?.close();
    await app?.stop(); // the one running instance of this data folder
    app = await startVokra([], {}, { home });
    bridge = await bridgeClient(app);
  }

  it('a recording killed while it is written is never served, and its temporary file is gone after a restart', async () => {
    await restart();
    const { audio } = dataDirs(home);
    const pcm = Buffer.alloc(40 << 20, 7);
    const { sent } = bridge.startRaw('save_pcm_as_wav_raw', { id: 'k3_1', sampleRate: 16000 }, pcm);
    await sent;
    // Any file of the recordings folder with some bytes but not all of them.
    const partial = () => list(audio).some((n) => {
      try {
        const size = statSync(path.join(audio, n)).size;
        return size > 0 && size < pcm.length + 44;
      } catch {
        return false;
      }
    });
    assert.ok(spinUntil(partial, 30_000), 'the save was caught half-way');
    await killHard(app);
    await restart();
    const target = path.join(audio, 'k3_1.wav');
    assert.equal(await bridge.callOk('audio_file_exists', { filePath: target }), false);
    const read = await bridge.call('read_audio_file_bytes', { filePath: target });
    assert.ok(read.ok && read.value.length === 0, 'nothing is served');
    assert.deepEqual(list(audio), []);

    // A save that is let finish is whole under its name.
    const whole = bridge.startRaw('save_pcm_as_wav_raw', { id: 'k3_2', sampleRate: 16000 }, Buffer.alloc(1000, 3));
    const r = await whole.answer;
    assert.ok(r.ok, r.error);
    assert.equal(statSync(path.join(audio, 'k3_2.wav')).size, 1044);
    assert.deepEqual(list(audio), ['k3_2.wav']);
  });

  it('a backup killed half-way leaves no part or zip temporary file after a restart', async () => {
    const { audio } = dataDirs(home);
    await withRecordings(audio, async () => {
      await restart();
      const folder = await bridge.callOk('get_backup_directory');
      const { sent, answer } = bridge.start('export_full', { scope: { includeHistory: true, includeAudio: true } });
      await sent;
      const writing = () => list(folder).some((n) => /\.part(\.\w+)?$/.test(n) && statSync(path.join(folder, n), { throwIfNoEntry: false })?.size > 0);
      if (!spinUntil(writing, 30_000)) assert.fail(`the zip temporary file was caught growing: ${list(folder)}; ${JSON.stringify(await answer)}`);
      await killHard(app);
      assert.ok(list(folder).length > 0, 'the kill left files behind');
      await restart();
      assert.deepEqual(list(folder), []);
    });
  });

  it('a diagnostics report killed half-way leaves none of its files after a restart', async () => {
    const { data } = dataDirs(home);
    const logs = path.join(data, 'logs');
    const diagnostics = path.join(data, 'diagnostics');
    mkdirSync(logs, { recursive: true });
    // Logs of many lines, so that their masked copies take a while to write.
    const line = `${'x'.repeat(99)}\n`;
    for (let i = 1; i <= 3; i++) writeFileSync(path.join(logs, `vokra.${i}.log`), line.repeat(120_000));
    await restart();
    const { sent } = bridge.start('create_diagnostics_zip', { data: { description: 'killed', issueOccurrence: 'older', settings: {}, images: [] } });
    await sent;
    const writing = () => list(diagnostics).some((n) => /\.zip\.part\.\w+$/.test(n) && statSync(path.join(diagnostics, n), { throwIfNoEntry: false })?.size > 0);
    assert.ok(spinUntil(writing, 30_000), `the report was caught half-way: ${list(diagnostics)}`);
    await killHard(app);
    assert.ok(list(diagnostics).some((n) => n.includes('.part')), 'the kill left files behind');
    // Not the program's: stays.
    writeFileSync(path.join(diagnostics, 'notes.zip.part'), 'MINE');
    await restart();
    assert.deepEqual(list(diagnostics), ['notes.zip.part']);
    const zip = await bridge.callOk('create_diagnostics_zip', { data: { description: 'whole', issueOccurrence: 'older', settings: {}, images: [] } });
    assert.deepEqual(list(diagnostics).sort(), [path.basename(zip), 'notes.zip.part'].sort());
  });

  it('a history export killed half-way leaves no part file after a restart, and a file put at that name since stays', async () => {
    await restart();
    bridge.close();
    await app.stop();
    app = undefined;
    bridge = undefined;
    const database = path.join(dataDirs(home).data, 'vokra.db');
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)
      INSERT INTO history_records (id, list_order, timestamp, raw_json)
      SELECT 'e' || i, i, i, json_object('id', 'e' || i, 'text', printf('%.1000c', 'w')) FROM n;`]);
    const exports = path.join(home, 'exports');
    mkdirSync(exports, { recursive: true });
    const target = path.join(exports, 'history.json');
    // The part file's name is the program's own: the target's name, a marker and a random tail.
    const partName = () => list(exports).find((n) => n.startsWith('history.json.vokra-part-'));
    const killedHalfWay = async () => {
      await restart();
      const { sent } = bridge.start('save_history_export', { path: target, keyword: null, exportedAt: '2026-01-01T00:00:00Z' });
      await sent;
      const writing = () => {
        const name = partName();
        return name !== undefined && (statSync(path.join(exports, name), { throwIfNoEntry: false })?.size ?? 0) > 0;
      };
      assert.ok(spinUntil(writing, 30_000), `the export was caught half-way: ${list(exports)}`);
      await killHard(app);
      const name = partName();
      assert.ok(name !== undefined, 'the kill left the part file');
      return path.join(exports, name);
    };
    await killedHalfWay();
    await restart();
    assert.deepEqual(list(exports), []);
    // Not the program's any more: replaced by the user after the kill.
    const part = await killedHalfWay();
    rmSync(part);
    writeFileSync(part, 'MINE');
    await restart();
    assert.deepEqual(list(exports), [path.basename(part)]);
    assert.equal(readFileSync(part, 'utf8'), 'MINE');
    // The bulk goes, so the tests that follow have the room of a small temporary folder.
    bridge.close();
    await app.stop();
    app = undefined;
    bridge = undefined;
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, "DELETE FROM history_records WHERE id GLOB 'e[0-9]*'; VACUUM;"]);
    rmSync(exports, { recursive: true, force: true });
  });

  it('a WebDAV backup killed while it packs leaves nothing after a restart, and packs where only the user can read', async () => {
    const { audio } = dataDirs(home);
    await withRecordings(audio, async () => {
      // What earlier versions left in the temporary folder itself; another program's file stays.
      const tmp = path.join(home, 'tmp');
      mkdirSync(tmp, { recursive: true, mode: 0o700 });
      const earlier = ['vokra-backup-2026-01-01_00-00-00-000.zip.part', 'vokra-backup-2026-01-01_00-00-00-000.zip.part.Ab12Cd'];
      for (const name of [...earlier, 'other.zip.part']) writeFileSync(path.join(tmp, name), 'x');
      await restart();
      assert.deepEqual(list(tmp).filter((n) => n.startsWith('vokra-backup-')), []);
      // Packing comes before any request, so an address nothing answers is enough;
      // the recordings go in, so packing takes long enough to be caught.
      for (const [key, value] of [['webdav.url', 'https://127.0.0.1:9/vokra'], ['webdav.username', 'me'], ['webdav.password', 'secret-pass'],
        ['webdav.includeAudio', true]]) {
        await bridge.callOk('store_set', { key, value });
      }
      const staging = path.join(tmp, `vokra-${process.getuid()}`, 'vokra-webdav');
      const { sent, answer } = bridge.start('webdav_backup_now');
      await sent;
      const growing = () => list(staging).some((n) => statSync(path.join(staging, n), { throwIfNoEntry: false })?.size > 0);
      if (!spinUntil(growing, 30_000)) assert.fail(`the archive was caught half-way: ${list(staging)}; ${JSON.stringify(await answer)}`);
      await killHard(app);
      assert.equal(statSync(path.dirname(staging)).mode & 0o777, 0o700);
      assert.equal(statSync(staging).mode & 0o777, 0o700);
      const left = list(staging);
      assert.ok(left.length > 0, 'the kill left files behind');
      for (const n of left) assert.equal(statSync(path.join(staging, n)).mode & 0o077, 0, `${n} is the user's alone`);
      assert.deepEqual(list(tmp).filter((n) => n.startsWith('vokra-backup-')), [], 'nothing is packed in the shared folder');
      await restart();
      assert.deepEqual(list(staging), []);
      assert.ok(list(tmp).includes('other.zip.part'));
    });
  });
});

describe('files the user can write, read at start and by commands', () => {
  let home;
  let app;
  let bridge;

  before(async () => {
    home = await mkdtemp(path.join(os.tmpdir(), 'vokra-files-'));
  });
  after(async () => {
    bridge?.close();
    await app?.stop();
    await rm(home, { recursive: true, force: true });
  });

  it('starts with a FIFO at the earlier edition\'s database, the log and user-dirs.dirs, and reads the folders file only as a bounded regular file', async () => {
    const config = path.join(home, '.config');
    const legacy = path.join(config, 'Vokra', 'vokra.db');
    const userDirs = path.join(config, 'user-dirs.dirs');
    mkdirSync(path.dirname(legacy), { recursive: true });
    const logs = path.join(home, '.local', 'share', 'com.vokra.app', 'logs');
    mkdirSync(logs, { recursive: true });
    for (const fifo of [legacy, userDirs, path.join(logs, 'vokra.log')]) execFileSync('mkfifo', [fifo]);
    app = await startVokra([], {}, { home });
    bridge = await bridgeClient(app);
    assert.match(app.output(), /Warning: Electron data migration failed: Failed to open Electron DB: Not a regular file/);
    const fallback = path.join(home, 'Downloads', 'Vokra Backups');
    assert.equal(await bridge.callOk('get_backup_directory'), fallback);

    const answers = [];
    for (const make of [
      () => writeFileSync(userDirs, 'XDG_DOWNLOAD_DIR="$HOME/Elsewhere"\n'), // still read when it is a file
      () => symlinkSync('/dev/zero', userDirs),
      () => writeFileSync(userDirs, `# padding\n${'#'.repeat(200_000)}\nXDG_DOWNLOAD_DIR="$HOME/Elsewhere"\n`),
      () => execFileSync('mkfifo', [userDirs]), // made after start
    ]) {
      rmSync(userDirs, { force: true });
      make();
      answers.push(await bridge.callOk('get_backup_directory'));
    }
    assert.deepEqual(answers, [path.join(home, 'Elsewhere', 'Vokra Backups'), fallback, fallback, fallback]);
    // The command thread is free: a stop by SIGTERM still ends the program.
    bridge.close();
    app.child.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    rmSync(userDirs);
  });
});

describe('hostile input to backups and configuration imports', () => {
  let app;
  let bridge;
  let work;

  before(async () => {
    app = await startVokra();
    bridge = await bridgeClient(app);
    work = await mkdtemp(path.join(os.tmpdir(), 'vokra-hostile-'));
  });
  after(async () => {
    bridge?.close();
    await app?.stop();
    await rm(work, { recursive: true, force: true });
  });

  it('refuses a zip bomb before writing anything, and the data folder stays as it was', async () => {
    const { audio, data } = dataDirs(app.home);
    mkdirSync(audio, { recursive: true });
    writeFileSync(path.join(audio, 'mine.wav'), 'MINE');
    await bridge.callOk('store_set', { key: 'e2eMarker', value: 'before' });
    const zeros = Buffer.alloc(32 << 20);
    const deflated = zlib.deflateRawSync(zeros, { level: 9 });
    const crc = crc32(zeros);
    const entries = [{ name: 'backup.json', data: JSON.stringify({ kind: 'full', formatVersion: 1, appSettings: { e2eMarker: 'bomb' } }) }];
    // 96 entries of 32 MiB: 3 GiB declared in about 3 MB.
    for (let i = 0; i < 96; i++) entries.push({ name: `audio/bomb${i}.wav`, deflated, size: zeros.length, crc });
    const bomb = path.join(work, 'bomb.zip');
    writeFileSync(bomb, zipBytes(entries));
    assert.ok(statSync(bomb).size < 4 << 20);
    const before = list(data).sort();

    const r = await bridge.call('import_full', { inPath: bomb });
    assert.equal(r.ok, false);
    assert.match(r.error, /^This archive would expand to 3\.[01] GiB from [0-9.]+ (B|KiB|MiB) compressed.*nothing was changed$/);
    assert.deepEqual(list(audio), ['mine.wav']);
    assert.deepEqual(list(data).sort(), before);
    assert.equal(await bridge.callOk('store_get', { key: 'e2eMarker' }), 'before');
  });

  it('answers a configuration import of a device or a FIFO at once, and keeps serving', async () => {
    const fifo = path.join(work, 'settings.json');
    execFileSync('mkfifo', [fifo]);
    for (const inPath of ['/dev/zero', '/dev/urandom', fifo]) {
      for (const [cmd, args] of [
        ['inspect_config_import', { inPath }],
        ['import_config', { inPath, expectedImportToken: '0000000000000000' }],
      ]) {
        const r = await bridge.call(cmd, args);
        assert.deepEqual([r.ok, r.error], [false, 'Failed to read file: Not a regular file'], `${cmd} ${inPath}`);
      }
    }
    assert.equal(await bridge.callOk('store_get', { key: 'missing-key' }), null);
  });

  it('answers reads of a FIFO or an oversized file in the folders the user can write at once, and keeps serving', async () => {
    const { data, audio } = dataDirs(app.home);
    const diagnostics = path.join(data, 'diagnostics');
    const autostart = path.join(app.home, '.config', 'autostart', 'vokra.desktop');
    for (const dir of [audio, diagnostics, path.dirname(autostart)]) mkdirSync(dir, { recursive: true });
    rmSync(autostart, { force: true });
    for (const fifo of [path.join(audio, 'fifo.wav'), path.join(diagnostics, 'fifo.zip'), autostart]) execFileSync('mkfifo', [fifo]);
    // Sparse: larger than any recording the program writes, without the disk it claims.
    const big = path.join(audio, 'big.wav');
    writeFileSync(big, '');
    truncateSync(big, 49 << 20);

    // Not a recording or a report of ours: nothing is read, and nothing waits.
    for (const [cmd, args] of [
      ['read_audio_file_bytes', { filePath: path.join(audio, 'fifo.wav') }],
      ['read_audio_file', { filePath: path.join(audio, 'fifo.wav') }],
      ['read_diagnostics_zip_bytes', { path: path.join(diagnostics, 'fifo.zip') }],
    ]) {
      const r = await bridge.call(cmd, args);
      assert.ok(r.ok && (r.value == null || r.value.length === 0), `${cmd}: ${JSON.stringify(r).slice(0, 200)}`);
    }
    const r = await bridge.call('read_audio_file_bytes', { filePath: big });
    assert.deepEqual([r.ok, r.error], [false, 'the file is larger than 48.0 MiB']);
    // An entry that cannot be read is no entry.
    assert.equal(await bridge.callOk('get_auto_launch', {}), false);
    assert.equal(await bridge.callOk('store_get', { key: 'missing-key' }), null);
    for (const file of [autostart, big, path.join(audio, 'fifo.wav'), path.join(diagnostics, 'fifo.zip')]) rmSync(file);
  });

  it('packs no link out of the data folder and none of the program\'s own unfinished files', async () => {
    const { audio } = dataDirs(app.home);
    mkdirSync(audio, { recursive: true });
    writeFileSync(path.join(audio, 'keep.wav'), 'KEEP-MARKER');
    const outside = path.join(work, 'outside.wav');
    writeFileSync(outside, 'OUTSIDE-MARKER');
    symlinkSync(outside, path.join(audio, 'link.wav'));
    writeFileSync(path.join(audio, '.rec9.wav.77-1.part'), 'PARTIAL-MARKER');

    const exported = await bridge.callOk('save_full_export', { payload: { defaultPath: path.join(work, 'export.zip'), files: [{ name: 'history.json', content: '[]' }] } });
    const backup = await bridge.callOk('export_full', { scope: { includeHistory: false, includeAudio: true } });
    for (const file of [exported, backup]) {
      const bytes = readFileSync(file).toString('latin1');
      assert.ok(bytes.includes('KEEP-MARKER'), `${file} holds the recording`);
      assert.ok(!bytes.includes('OUTSIDE-MARKER'), `${file} follows no link`);
      assert.ok(!bytes.includes('PARTIAL-MARKER') && !bytes.includes('.part'), `${file} holds no unfinished file`);
    }
  });
});
