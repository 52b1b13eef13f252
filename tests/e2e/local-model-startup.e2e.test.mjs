// Work mode "local" loads the chosen model at every start. A model whose
// acoustic data pocketsphinx cannot read (its fatal-error path ends the
// process) must not end the program, at start or when loaded later; the
// warm-up says how it went in the log, and a good model warms up.

import assert from 'node:assert/strict';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ROOT, bridgeClient, logText, startVokra, until } from './harness.mjs';

const SPHINX_GGUF = process.env.VOKRA_SPHINX_GGUF || path.join(ROOT, 'build', 'models', 'pocketsphinx-en-us.gguf');
const DEBIAN_MODEL = '/usr/share/pocketsphinx/model/en-us';

/** A GGUF file whose metadata is the given string keys. */
function ggufOfStrings(entries) {
  const parts = [];
  const head = Buffer.alloc(24);
  head.write('GGUF', 0);
  head.writeUInt32LE(3, 4);
  head.writeBigUInt64LE(0n, 8); // tensors
  head.writeBigUInt64LE(BigInt(entries.length), 16);
  parts.push(head);
  const text = (s) => {
    const bytes = Buffer.from(s);
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(bytes.length));
    parts.push(length, bytes);
  };
  for (const [key, value] of entries) {
    text(key);
    const type = Buffer.alloc(4);
    type.writeUInt32LE(8); // a string
    parts.push(type);
    text(value);
  }
  return Buffer.concat(parts);
}

describe('start-up warm-up of the local model', () => {
  let work;
  let home;
  let models;
  let garbledGguf;
  let app;
  let bridge;
  let logFrom = 0;

  async function restart() {
    bridge?.close();
    await app?.stop();
    // The log file outlives a run: read only what this run writes.
    logFrom = app ? (await logText(app)).length : 0;
    app = await startVokra(['--platform=sim'], {}, { home });
    bridge = await bridgeClient(app);
  }
  const runLog = async () => (await logText(app)).slice(logFrom);
  const record = (text) => new RegExp(`level=INFO target=vokra ${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`);
  const logged = (text) => until(async () => record(text).test(await runLog()), `the log line "${text}"`, 120_000);

  before(async () => {
    work = await mkdtemp(path.join(os.tmpdir(), 'vokra-warmup-'));
    home = path.join(work, 'home');
    models = path.join(work, 'models');
    await mkdir(home);
    // The en-US acoustic model with its means file garbled in place: as
    // long as before, nothing where its header should be.
    const hmm = path.join(work, 'en-us-garbled');
    await cp(path.join(DEBIAN_MODEL, 'en-us'), hmm, { recursive: true });
    const means = await readFile(path.join(hmm, 'means'));
    for (let i = 0; i < 40; i++) means[i] = (means[i] * 7 + 13) & 0xff;
    await writeFile(path.join(hmm, 'means'), means);
    await mkdir(path.join(models, 'garbled-gguf'), { recursive: true });
    garbledGguf = path.join(models, 'garbled-gguf', 'model.gguf');
    await writeFile(garbledGguf, ggufOfStrings([
      ['general.architecture', 'pocketsphinx'],
      ['pocketsphinx.hmm', hmm],
      ['pocketsphinx.lm', path.join(DEBIAN_MODEL, 'en-us.lm.bin')],
      ['pocketsphinx.dict', path.join(DEBIAN_MODEL, 'cmudict-en-us.dict')],
    ]));
    await mkdir(path.join(models, 'good-gguf'));
    await cp(SPHINX_GGUF, path.join(models, 'good-gguf', 'model.gguf'));

    await restart();
    await bridge.callOk('store_set', { key: 'localAsr.modelsDir', value: `  ${models} ` });
    await bridge.callOk('store_set', { key: 'workMode', value: 'local' });
    await bridge.callOk('store_set', { key: 'localAsr.modelId', value: 'garbled-gguf' });
  });
  after(async () => {
    bridge?.close();
    await app?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  it('a model pocketsphinx cannot read is skipped at start and refused later, and the program stays up', async () => {
    await restart();
    const failure = `Failed to load model (garbled-gguf): model load failed: load ${garbledGguf}: bad model file (status 4)`;
    await logged(`Startup local model warm-up skipped (garbled-gguf): ${failure}`);
    const log = await runLog();
    assert.match(log, record(`Custom models dir from DB: ${models}\n`));
    assert.match(log, /pocketsphinx ended while loading the model from .*en-us-garbled \(exit status 1\): FATAL/);
    assert.equal(await bridge.callOk('store_get', { key: 'workMode' }), 'local');

    const refused = await bridge.call('preload_local_model', { modelId: 'garbled-gguf' });
    assert.deepEqual([refused.ok, refused.error], [false, failure]);
    assert.match(await bridge.callOk('preload_local_model', { modelId: 'good-gguf' }), /^Model loaded \(\d+ms\)$/);
    assert.equal(app.child.exitCode, null, 'the program is still running');
  });

  it('a good model warms up at start', async () => {
    await bridge.callOk('store_set', { key: 'localAsr.modelId', value: 'good-gguf' });
    await restart();
    await logged('Startup local model warm-up completed: good-gguf');
    assert.doesNotMatch(await runLog(), /warm-up skipped/);
  });
});
