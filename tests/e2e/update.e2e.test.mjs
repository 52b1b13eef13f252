// Updates end to end: the companion server (over TLS, with a CA of this run)
// publishes a signed manifest and a stand-in package; the main page finds
// it, the program downloads and verifies it, the update-notification page
// shows it, and "Update" runs the package and starts the program again.
// The program under test is the test build that trusts the key of
// tests/system/update-test-key.json; the shipped build trusts no key here,
// whatever its environment says.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, createPrivateKey, generateKeyPairSync, sign } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startCompanion } from './companion.mjs';
import { call, callOk, launchBrowser, logText, openPage, outputDir, startVokra, until } from './harness.mjs';

// The notification card at its window's real size, for eyes.
const OUTPUT = await outputDir('e2e-output', 'update');

async function makeCa(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-subj', '/CN=Vokra E2E CA', '-days', '1', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  await writeFile(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '1', '-extfile', 'ext.cnf');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

const sha512 = (bytes) => createHash('sha512').update(bytes).digest('base64');

// The test build's signing key, from its 32-byte seed.
function testKey() {
  const { seed } = JSON.parse(readFileSync(process.env.VOKRA_UPDATE_TEST_KEY, 'utf8'));
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seed, 'base64')]);
  return createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
}

// What a package's signature covers: product, version, file name and digest.
const signPackage = (key, version, file, digest) =>
  sign(null, Buffer.from(`vokra-update-package\nproduct: vokra\nversion: ${version}\nfile: ${file}\nsha512: ${digest}\n`), key)
    .toString('base64');

// The relaunched program: started by the update script, found by its
// command line and its private home, stopped by its id.
function relaunchedPids(home) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (cmd.includes('--open-about') && env.includes(`HOME=${home}`)) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

describe('updates from the companion server', () => {
  let dir, tls, server, app, browser, main, key;
  let installer, installerBytes, manifestFile;
  const version = '0.3.0';
  const updateDir = () => path.join(app.home, 'tmp', `vokra-${process.getuid()}`, 'vokra-update');
  const filesIn = async (d) => (await readdir(d).catch(() => [])).sort();

  async function publish(manifest) {
    await writeFile(manifestFile, JSON.stringify(manifest));
  }

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-update-'));
    tls = await makeCa(dir);
    key = testKey();
    server = await startCompanion(0, ['--tls-cert', tls.cert, '--tls-key', tls.key, '--recognizer', 'scripted']);
    const files = path.join(server.dataDir, 'updates', 'linux', 'x64', 'files');
    await mkdir(files, { recursive: true });
    manifestFile = path.join(server.dataDir, 'updates', 'linux', 'x64', 'manifest.json');
    installer = path.join(dir, 'installed.txt');
    installerBytes = Buffer.from(`#!/bin/sh\necho "$@" > '${installer}'\n`);
    await writeFile(path.join(files, `vokra-${version}.run`), installerBytes);
    await chmod(path.join(files, `vokra-${version}.run`), 0o644);
    await publish({ version, releaseDate: '2026-12-01', sha512: sha512(installerBytes), download_path: '//elsewhere.example/vokra.run' });

    app = await startVokra(['--platform=sim'], { VOKRA_EXTRA_CA_FILE: tls.ca }, { bin: process.env.VOKRA_UPDATE_TEST_BIN });
    browser = await launchBrowser({ args: ['--ignore-certificate-errors'] });
    main = await openPage(browser, app.windows.get('main'));
    await callOk(main, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await callOk(main, 'store_set', { key: 'ui.language', value: 'en' });
    await callOk(main, 'store_set', { key: 'backendBaseUrl', value: `https://127.0.0.1:${server.port}` });
  });

  after(async () => {
    // A stop that lands while the relaunched program is still starting can
    // be lost, so ask again until it has gone, and insist at the end.
    for (let i = 0; app && i < 50 && relaunchedPids(app.home).length > 0; i++) {
      for (const pid of relaunchedPids(app.home)) process.kill(pid, i < 40 ? 'SIGTERM' : 'SIGKILL');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await browser?.close();
    await app?.stop();
    await server?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it('a manifest pointing elsewhere downloads nothing', async () => {
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await until(async () => (await logText(app)).includes('manifest download_path is not on this server'), 'the refused manifest in the log', 20000);
    assert.deepEqual(await filesIn(updateDir()), []);
    assert.equal(await callOk(main, 'store_get', { key: 'pendingUpdate' }), null);
  });

  it('a package with a wrong signature or digest, or an old one replayed as new, is refused and deleted', async () => {
    const file = `vokra-${version}.run`;
    const url = `https://127.0.0.1:${server.port}/api/desktop-updates/linux/x64/files/${file}`;
    const digest = sha512(installerBytes);
    const other = generateKeyPairSync('ed25519').privateKey;
    const refused = 'Update package signature is missing or invalid';
    const cases = [
      [{ signature: signPackage(other, version, file, digest) }, refused],
      // A genuinely signed old release announced as a newer version.
      [{ signature: signPackage(key, '0.1.0', file, digest) }, refused],
      [{ signature: signPackage(key, version, 'vokra-0.1.0.run', digest) }, refused],
      // The signature of the old scheme, which named the digest only.
      [{ signature: sign(null, Buffer.from(`vokra-update-package\n${digest}`), key).toString('base64') }, refused],
      [{ signature: signPackage(key, '0.1.0', file, digest), version: '0.1.0' }, 'Update version 0.1.0 is not newer than the running version 0.2.5'],
    ];
    for (const [args, error] of cases) {
      assert.deepEqual(await call(main, 'download_update', { url, sha512: digest, version, ...args }), { ok: false, error });
    }
    const wrongSha = sha512(Buffer.from('another package'));
    const wrongDigest = await call(main, 'download_update', { url, sha512: wrongSha, version, signature: signPackage(key, version, file, wrongSha) });
    assert.deepEqual(wrongDigest, { ok: false, error: 'Update package integrity check failed (SHA-512 mismatch)' });
    // Larger than the manifest says: refused, and nothing of it stays.
    const tooBig = await call(main, 'download_update', { url, sha512: digest, version, size: 10, signature: signPackage(key, version, file, digest) });
    assert.deepEqual(tooBig, { ok: false, error: 'Update package is larger than the 10 B announced' });
    assert.deepEqual(await filesIn(updateDir()), []);
  });

  it('the shipped build trusts no key from its environment', async () => {
    const attacker = generateKeyPairSync('ed25519');
    const attackerPublic = attacker.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
    const shipped = await startVokra(['--platform=sim'], { VOKRA_UPDATE_PUBLIC_KEY: attackerPublic, VOKRA_EXTRA_CA_FILE: tls.ca });
    try {
      const page = await openPage(browser, shipped.windows.get('main'));
      await callOk(page, 'store_set', { key: 'backendBaseUrl', value: `https://127.0.0.1:${server.port}` });
      const file = `vokra-${version}.run`;
      const digest = sha512(installerBytes);
      const r = await call(page, 'download_update', {
        url: `https://127.0.0.1:${server.port}/api/desktop-updates/linux/x64/files/${file}`,
        sha512: digest,
        version,
        signature: signPackage(attacker.privateKey, version, file, digest),
      });
      assert.deepEqual(r, { ok: false, error: 'Update package signature is missing or invalid: no update signing key is built into this program' });
      const dirOfShipped = path.join(shipped.home, 'tmp', `vokra-${process.getuid()}`, 'vokra-update');
      assert.deepEqual(await filesIn(dirOfShipped), []);
    } finally {
      await shipped.stop();
    }
  });

  it('the Home page shows the server\'s notice for this version and forgets it once dismissed', async () => {
    await writeFile(path.join(server.dataDir, 'notice.json'), JSON.stringify({
      id: 'maintenance-1',
      title: 'Server maintenance',
      body: 'Tonight 22:00\u201323:00',
      level: 'warning',
      linkUrl: 'http://insecure.example/',
      maxVersion: '0.2.5',
      translations: { en: { title: 'Maintenance tonight' } },
    }));
    await main.evaluate(() => (window.location.hash = '#/'));
    await main.reload();
    const banner = main.getByTestId('notice-banner');
    await banner.waitFor({ timeout: 15000 });
    assert.match(await banner.textContent(), /Maintenance tonight/);
    assert.equal(await banner.locator('.link-button').count(), 0, 'an http link is not offered');
    await main.getByTestId('notice-dismiss').click();
    await banner.waitFor({ state: 'detached' });
    // The banner goes at once; the dismissal is stored after it.
    await until(
      async () => JSON.stringify(await callOk(main, 'store_get', { key: 'dismissedNoticeIds' })) === '["maintenance-1"]',
      'the dismissal to be stored',
    );
    // The notice is fetched again; only a banner drawn from its answer could show.
    const fetched = main.waitForResponse((r) => r.url().endsWith('/api/notice'), { timeout: 20_000 });
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await fetched;
    await main.waitForTimeout(1000);
    assert.equal(await main.getByTestId('notice-banner').count(), 0);
  });

  it('finds, downloads, verifies, offers and installs the update, then starts again', async () => {
    const digest = sha512(installerBytes);
    await publish({
      version,
      releaseDate: '2026-12-01',
      sha512: digest,
      signature: signPackage(key, version, `vokra-${version}.run`, digest),
      size: installerBytes.length,
      download_path: `/api/desktop-updates/linux/x64/files/vokra-${version}.run`,
    });
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await until(async () => (await callOk(main, 'store_get', { key: 'pendingUpdate' }))?.version === version, 'the pending update', 30000);
    const pending = await callOk(main, 'store_get', { key: 'pendingUpdate' });
    assert.equal(pending.filePath, path.join(updateDir(), `vokra-${version}.run`));
    assert.deepEqual(await filesIn(updateDir()), [`vokra-${version}.run`]);
    await main.evaluate(() => (window.location.hash = '#/about'));
    await until(async () => /Version 0\.3\.0 is downloaded and ready to install/.test(
      (await main.getByTestId('update-status').textContent().catch(() => '')) ?? ''), 'the About page to offer the package');
    assert.equal(await main.getByTestId('about-update-ready').getAttribute('title'), `Version ${version} is ready`);

    const card = await openPage(browser, await app.waitForWindow('update-notification', 15000));
    await card.locator('[data-testid=update-card]').waitFor({ timeout: 15000 });
    assert.equal((await card.getByTestId('update-versions').textContent()).replace(/\s+/g, ''), `v0.2.5v${version}`);
    // Placed and shown by the card's own measurement; the card fits the window it was given.
    await until(async () => (await callOk(card, 'shell:window.info')).visible === true, 'the notification window to show');
    const info = await callOk(card, 'shell:window.info');
    assert.equal(info.size.width, 204);
    await card.setViewportSize({ width: info.size.width, height: info.size.height });
    await card.waitForTimeout(200);
    const box = await card.evaluate(() => {
      const r = document.querySelector('[data-testid=update-card]').getBoundingClientRect();
      const clipped = [...document.querySelectorAll('.update-card *')].filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className);
      const button = getComputedStyle(document.querySelector('[data-testid=update-install]'));
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, clipped, button: [button.backgroundColor, button.color] };
    });
    assert.ok(box.top >= 0 && box.left >= 0, `card inside the window: ${JSON.stringify(box)}`);
    assert.ok(box.bottom <= info.size.height && box.right <= info.size.width, `card inside the window: ${JSON.stringify(box)}`);
    assert.deepEqual(box.clipped, []);
    assert.notEqual(box.button[0], 'rgba(0, 0, 0, 0)', 'the action button has a background of its own');
    assert.notEqual(box.button[0], box.button[1], 'the action button\'s text stands out from it');
    await mkdir(OUTPUT, { recursive: true });
    await card.screenshot({ path: path.join(OUTPUT, 'update-card.png') });

    await card.getByTestId('update-install').click();
    const exit = await app.exited;
    assert.equal(exit.code, 0);
    await until(async () => (await readFile(installer, 'utf8').catch(() => '')) === '/S\n', 'the package to run with /S', 15000);
    await until(() => relaunchedPids(app.home).length > 0, 'the program to start again with --open-about', 15000);
    const log = await logText(app);
    assert.match(log, /\[update\] installer launched by user \(relaunch=true\)/);
    assert.equal(relaunchedPids(app.home).length, 1);
  });
});
