// Model files the user's folder can hold that are not models: a GGUF whose
// counts claim more than the file has, a FIFO named like a model, and a
// models folder path with a NUL in it. Each is refused through the real
// bridge, and the engine stays usable for a real model and real speech.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir, open, readFile, stat, truncate } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { localTranscribeRaw } from './companion.mjs';
import { ROOT, call, callOk, logText, startSimSession } from './harness.mjs';

const SPHINX_GGUF = process.env.VOKRA_SPHINX_GGUF || path.join(ROOT, 'build', 'models', 'pocketsphinx-en-us.gguf');
const GOOD = 'good-gguf';

/** A GGUF of `size` bytes (sparse) whose one key is an array of `count` arrays. */
async function arrayOfArrays(file, count, size) {
  const head = Buffer.alloc(49);
  head.write('GGUF', 0);
  head.writeUInt32LE(3, 4);
  head.writeBigUInt64LE(0n, 8); // tensors
  head.writeBigUInt64LE(1n, 16); // keys
  head.writeBigUInt64LE(1n, 24); // key length
  head.write('k', 32);
  head.writeUInt32LE(9, 33); // an array
  head.writeUInt32LE(9, 37); // of arrays
  head.writeBigUInt64LE(BigInt(count), 41);
  const f = await open(file, 'w');
  await f.write(head);
  await f.close();
  await truncate(file, size);
}

describe('model files that are not models', () => {
  let session;
  let main;
  let models;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const install = async (id, name) => {
    await mkdir(path.join(models, id), { recursive: true });
    return path.join(models, id, name);
  };
  const recognise = async () => {
    const pcm = await readFile('/usr/share/pocketsphinx/test/data/goforward.raw');
    const r = await localTranscribeRaw(main, pcm, { modelId: GOOD, language: 'auto', accelerator: 'auto', gpuDevice: '' });
    assert.ok(r.ok, r.error);
    assert.match(r.value.text, /\bforward\b/);
  };

  before(async () => {
    session = await startSimSession();
    main = session.main;
    models = path.join(session.app.home, '.local', 'share', 'com.vokra.app', 'models');
    await copyFile(SPHINX_GGUF, await install(GOOD, 'model.gguf'));
  });
  after(async () => {
    await session?.stop();
  });

  it('a GGUF whose counts claim the rest of a large file is refused, and the next model loads and recognises', async () => {
    // 256 MiB: one claimed array per byte, each a 100-byte record in memory.
    const file = await install('hostile-gguf', 'model.gguf');
    await arrayOfArrays(file, 256 * 1024 * 1024 - 64, 256 * 1024 * 1024);
    const refused = await call(main, 'preload_local_model', { modelId: 'hostile-gguf' });
    assert.equal(refused.ok, false);
    assert.equal(refused.error, `Failed to load model (hostile-gguf): model load failed: load ${file}: model file truncated (status 5)`);
    assert.match(await logText(session.app), /transcribe load .*hostile-gguf.* failed: an array runs past the end of the file/);
    assert.match(await ok('preload_local_model', { modelId: GOOD }), /^Model loaded \(\d+ms\)$/);
    await recognise();
  });

  it('a FIFO named like a model is refused at once; other commands answer meanwhile and the engine stays usable', async () => {
    const fifo = await install('pipe-gguf', 'model.gguf');
    await promisify(execFile)('mkfifo', [fifo]);
    const preload = call(main, 'preload_local_model', { modelId: 'pipe-gguf' });
    assert.equal(await ok('store_get', { key: 'workMode' }), null);
    const refused = await preload;
    assert.equal(refused.ok, false);
    assert.equal(refused.error, `Failed to load model (pipe-gguf): model load failed: load ${fifo}: bad model file (status 4)`);
    assert.match(await logText(session.app), /transcribe load .*pipe-gguf.* failed: .* is not a regular file/);
    assert.equal(await ok('unload_local_model'), null);
    await recognise();
  });

  it('a models folder path holding a NUL is refused and creates nothing', async () => {
    const cut = path.join(session.app.home, 'cut');
    const r = await call(main, 'set_models_dir', { dir: `${cut}\u0000rest`, moveExisting: false });
    assert.equal(r.ok, false);
    assert.match(r.error, /Invalid path: it contains a control character/);
    await assert.rejects(stat(cut), { code: 'ENOENT' });
    assert.equal((await ok('get_models_dir')).is_custom, false);
    assert.equal(await ok('store_get', { key: 'localAsr.modelsDir' }), null);
  });
});
