// An address a browser reads as one machine and the native requests as
// another, through the running program: the speech-service editor refuses
// to store one, a configuration file holding one is not imported, and a
// card's test of one planted in the store sends nothing to the machine the
// request would reach and tells the user why.

import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { call, callOk, startSimSession, until } from './harness.mjs';

/** A server that counts every connection made to it, on `host`. */
async function countingServer(host) {
  const server = http.createServer((req, res) => {
    req.resume();
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ text: 'reached' }));
  });
  const made = { connections: 0 };
  server.on('connection', () => made.connections++);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  made.port = server.address().port;
  made.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return made;
}

/** The token a full configuration file is confirmed with: FNV-1a (64 bits) of its bytes, in hex. */
function fileToken(bytes) {
  let h = 0xcbf29ce484222325n;
  for (const b of bytes) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0');
}

const profile = (id, apiUrl) => ({
  id, provider: 'openai_compat', name: '', apiUrl, protocol: 'transcriptions', model: 'whisper-1',
  apiKey: 'sk-e2e-key', appId: '', console: 'new', otherKey: '', workspaceId: '', omniPrompt: '',
});

describe('an address that reads as two machines, through the running program', () => {
  let session;
  let main;
  let decoy;
  let shown;
  let dir;
  // curl reads up to the NUL and connects to the decoy; a browser reads the host after the @.
  let nulAddress;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const profiles = async () => (await ok('store_get', { key: 'cloudAsr.profiles' })) ?? [];

  before(async () => {
    decoy = await countingServer('127.0.0.2');
    shown = await countingServer('127.0.0.1');
    nulAddress = `http://127.0.0.2:${decoy.port}\u0000@127.0.0.1:${shown.port}/v1`;
    dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-address-'));
    session = await startSimSession();
    main = session.main;
    await ok('store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await ok('store_set', { key: 'workMode', value: 'cloud_api' });
  });
  after(async () => {
    await session?.stop();
    await decoy?.close();
    await shown?.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  async function openVoiceEngine() {
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await main.evaluate(() => {
      window.location.hash = '#/voice-engine';
    });
    await main.getByTestId('cloud-service-cards').waitFor({ timeout: 20_000 });
  }

  it('the speech-service editor says why and stores nothing; a clean address is then stored', async () => {
    await ok('store_set', { key: 'cloudAsr.profiles', value: [] });
    await openVoiceEngine();
    await main.getByTestId('asr-new').click();
    const editor = main.getByTestId('speech-editor');
    await editor.waitFor();
    await main.getByTestId('asr-provider').selectOption('openai_compat');
    await main.getByTestId('asr-key').fill('sk-e2e-key');
    await main.getByTestId('asr-model').fill('whisper-1');
    const url = main.getByTestId('asr-url');
    const save = main.getByTestId('asr-save');
    for (const typed of [
      `http://127.0.0.2:${decoy.port}\\@127.0.0.1:${shown.port}/v1`,
      `http://127.0.0.2:${decoy.port} @127.0.0.1:${shown.port}/v1`,
    ]) {
      await url.fill('');
      await url.pressSequentially(typed);
      assert.equal(await url.inputValue(), typed);
      await main.getByTestId('asr-url-error').waitFor();
      assert.equal(
        await main.getByTestId('asr-url-error').textContent(),
        'The address cannot hold spaces, control characters or backslashes: a browser and Vokra could reach different servers from it.',
      );
      assert.ok(await save.isDisabled(), typed);
      await url.press('Enter');
    }
    // The refused addresses were never saved: the first list stored holds the clean one.
    const clean = `http://127.0.0.1:${shown.port}/v1`;
    await url.fill(clean);
    await main.getByTestId('asr-url-error').waitFor({ state: 'detached' });
    await save.click();
    await editor.waitFor({ state: 'detached', timeout: 20_000 });
    const stored = await until(async () => {
      const list = await profiles();
      return list.length > 0 && list;
    }, 'the saved profile');
    assert.deepEqual(stored.map((p) => p.apiUrl), [clean]);
    assert.equal(decoy.connections, 0);
  });

  it('a configuration file holding it is refused with where and why, and the settings stay as they were', async () => {
    const kept = [profile('asr_kept', `http://127.0.0.1:${shown.port}/v1`)];
    await ok('store_set', { key: 'cloudAsr.profiles', value: kept });
    await ok('store_set', { key: 'cloudAsr.activeProfileId', value: 'asr_kept' });
    const file = path.join(dir, 'config.json');
    const bytes = Buffer.from(JSON.stringify({
      kind: 'config',
      formatVersion: 1,
      appSettings: { 'cloudAsr.activeProfileId': 'asr_planted', 'cloudAsr.profiles': [profile('asr_planted', nulAddress)] },
    }));
    await writeFile(file, bytes);
    const why = 'The configuration file holds an address that cannot be used '
      + '(appSettings.cloudAsr.profiles[0].apiUrl: it holds a control character (U+0000)); nothing was imported';

    const inspected = await call(main, 'inspect_config_import', { inPath: file });
    assert.equal(inspected.ok, false);
    assert.ok(inspected.error.includes(why), inspected.error);
    // Confirmed with the file's own token: only the address stands in the way.
    const imported = await call(main, 'import_config', { inPath: file, expectedImportToken: fileToken(bytes) });
    assert.equal(imported.ok, false);
    assert.ok(imported.error.includes(why), imported.error);

    assert.deepEqual(await profiles(), kept);
    assert.equal(await ok('store_get', { key: 'cloudAsr.activeProfileId' }), 'asr_kept');
  });

  it("a card's test of one already stored sends nothing and shows the refusal", async () => {
    // As an import from before the check would have left it.
    await ok('store_set', { key: 'cloudAsr.profiles', value: [profile('asr_old', nulAddress)] });
    await ok('store_set', { key: 'cloudAsr.activeProfileId', value: 'asr_old' });
    const [planted] = await profiles();
    assert.equal(planted.apiUrl, nulAddress);
    await openVoiceEngine();
    const card = main.getByTestId('asr-card').first();
    await card.waitFor({ timeout: 20_000 });
    const pill = card.getByTestId('asr-pill');
    await card.hover();
    await card.getByTestId('asr-card-test').click();
    await until(async () => (await pill.getAttribute('data-tone')) === 'bad', 'the pill to turn to not working', 30_000);
    const refusal = 'This address cannot be used: Vokra could reach another server than the one shown, so nothing was sent.';
    assert.ok((await pill.getAttribute('title')).includes(refusal), await pill.getAttribute('title'));
    const notice = await main.getByTestId('asr-notice').textContent();
    assert.ok(notice.includes(`Test failed: ${refusal}`), notice);
    const [checked] = await profiles();
    assert.equal(checked.check.ok, false);
    assert.equal(decoy.connections, 0);
    assert.equal(shown.connections, 0);
  });
});
