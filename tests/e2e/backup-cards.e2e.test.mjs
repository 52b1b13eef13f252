// The backup cards of the settings page against the running program and a
// real WebDAV server (Apache mod_dav over TLS): set the server up, test it,
// back up from the card, prune with 5 and then 1 copy kept, list, and
// restore into a second program with a fresh data folder.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, launchBrowser, openPage, outputDir, pageErrors, startVokra, until } from './harness.mjs';
import { startApacheDav } from './webdavServer.mjs';

const OUTPUT = await outputDir('e2e-output', 'backup');
const USER = 'alice';

// Texts cut by their box inside `selector` (paths are ellipsized on purpose).
const cutTexts = (page, selector) =>
  page.evaluate((selector) => {
    const out = [];
    for (const root of document.querySelectorAll(selector)) {
      for (const el of root.querySelectorAll('h2, h3, p, button, label, span, li')) {
        if (el.closest('.path') || el.children.length > 0 && el.tagName !== 'BUTTON') continue;
        if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) out.push(`${el.tagName} "${el.textContent}" ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
      }
    }
    return out;
  }, selector);

async function shoot(page, name, selector) {
  mkdirSync(OUTPUT, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT, `${name}.png`) });
  assert.deepEqual(await cutTexts(page, selector), [], `text fits in ${name}`);
}
const PASSWORD = 'e2e secret';

async function startSession(ca) {
  const app = await startVokra(['--platform=sim'], { VOKRA_WEBDAV_EXTRA_CA: ca });
  const browser = await launchBrowser();
  const main = await openPage(browser, app.windows.get('main'));
  await callOk(main, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
  await callOk(main, 'store_set', { key: 'ui.language', value: 'en' });
  return {
    app,
    main,
    ok: (cmd, args) => callOk(main, cmd, args),
    async open() {
      await main.evaluate(() => (window.location.hash = '#/settings'));
      await main.reload();
      await main.waitForFunction(() => window.__VOKRA__ !== undefined);
      await main.getByTestId('webdav-card').locator('h2').waitFor({ timeout: 10000 });
    },
    async stop() {
      await browser.close();
      await app.stop();
    },
  };
}

describe('backup cards', () => {
  let dav;
  let first;
  let second;
  const remote = () => readdirSync(path.join(dav.folder, 'vokra')).sort();

  before(async () => {
    dav = await startApacheDav({ user: USER, password: PASSWORD });
    first = await startSession(dav.ca);
  });
  after(async () => {
    await first?.stop();
    await second?.stop();
    await dav?.stop();
  });

  it('exports settings and all data from the backup card into private files with progress', async () => {
    const { main, ok } = first;
    await ok('store_set', { key: 'customHotwordThemes', value: [{ id: 'g1', name: 'Team', words: ['Vokra'] }] });
    await first.open();
    await main.getByTestId('config-export').click();
    await main.getByTestId('config-export-selected').click();
    await main.getByTestId('config-export-confirm').click();
    const saved = main.getByTestId('saved-to').first();
    await saved.waitFor({ timeout: 10000 });
    const configPath = await saved.locator('.path').textContent();
    assert.match(configPath, /Vokra Backups\/vokra-config-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d{3}\.json$/);
    const doc = JSON.parse(readFileSync(configPath, 'utf8'));
    assert.deepEqual(doc.items.hotwordGroups, [{ enabled: false, name: 'Team', words: ['Vokra'] }]);
    assert.equal(statSync(configPath).mode & 0o777, 0o600);

    await main.evaluate(() => {
      window.__progress = [];
      return window.__VOKRA__.listen('backup-export-progress', (p) => window.__progress.push(p));
    });
    await main.getByTestId('full-export').click();
    await until(async () => (await main.getByTestId('saved-to').count()) === 2, 'the full export path');
    const progress = await main.evaluate(() => window.__progress);
    assert.equal(progress.at(-1).status, 'completed');
    assert.equal(progress.at(-1).percent, 100);
    assert.ok(progress.some((p) => p.phase === 'packingData'));
    const fullPath = progress.at(-1).filePath;
    assert.match(fullPath, /vokra-backup-.*\.zip$/);
    assert.equal(statSync(fullPath).mode & 0o777, 0o600);
  });

  it('sets the server up, backs up, prunes, lists and restores into a fresh data folder', async () => {
    const { main, ok } = first;
    await ok('store_set', { key: 'activePresetId', value: 'casual' });
    await ok('store_set', { key: 'history', value: [{ id: 'h1', timestamp: 1, text: 'kept across machines' }] });
    await first.open();
    // A blank address gets the preset; without an account the card offers the set-up.
    await until(async () => (await ok('store_get', { key: 'webdav.url' })) !== '', 'the preset address');
    await main.getByTestId('webdav-setup').click();
    await main.getByTestId('webdav-url').fill('http://127.0.0.1/x');
    assert.match(await main.getByTestId('webdav-url-hint').textContent(), /Plain http is not supported/);
    await main.getByTestId('webdav-url').fill(`${dav.url}/vokra`);
    await main.getByTestId('webdav-username').fill(USER);
    await main.getByTestId('webdav-password').fill('wrong');
    await main.getByTestId('webdav-test').click();
    await until(() => main.getByTestId('webdav-test-result').textContent().then((t) => t.includes('rejected the account'), () => false), 'the refusal');
    await main.getByTestId('webdav-password').fill(PASSWORD);
    await main.getByTestId('webdav-test').click();
    await until(() => main.getByTestId('webdav-test-result').textContent().then((t) => t === 'Connected. 0 backup(s) already there.', () => false), 'the test result');
    await main.getByTestId('webdav-history').click();
    await main.getByTestId('webdav-done').click();

    const pill = main.getByTestId('webdav-pill');
    assert.equal(await pill.textContent(), 'Never run');
    for (let i = 1; i <= 2; i++) {
      await main.getByTestId('webdav-backup-now').click();
      await until(async () => (await ok('store_get', { key: 'webdav.lastResult' }))?.fileName !== undefined && remote().length === i && (await pill.textContent()) === 'Backed up', `backup ${i}`, 20000);
    }
    assert.equal(remote().length, 2, 'five copies kept: both stay');
    assert.ok(remote().every((n) => /^vokra-backup-.*\.zip$/.test(n)), remote().join());
    assert.ok((await ok('store_get', { key: 'webdav.lastBackupAt' })) > 0);
    await ok('store_set', { key: 'webdav.keepCount', value: 1 });
    const before = remote();
    await main.getByTestId('webdav-backup-now').click();
    await until(async () => remote().length === 1 && !before.includes(remote()[0]) && (await main.getByTestId('webdav-backup-now').isEnabled()), 'one copy kept', 20000);
    assert.match(await main.getByTestId('webdav-summary').textContent(), /Settings and history/);
    const kept = remote()[0];

    // The window's smallest and usual sizes: every text fits its box.
    for (const [w, h] of [[800, 600], [1120, 768]]) {
      await main.setViewportSize({ width: w, height: h });
      await shoot(main, `settings-${w}x${h}`, '[data-testid=backup-card], [data-testid=webdav-card]');
      await main.getByTestId('webdav-settings').click();
      await shoot(main, `webdav-settings-${w}x${h}`, '[data-testid=webdav-settings-dialog]');
      await main.getByTestId('webdav-done').click();
      await main.getByTestId('config-export').click();
      await main.getByTestId('config-export-selected').click();
      await shoot(main, `config-export-${w}x${h}`, '[data-testid=config-export-dialog]');
      await main.keyboard.press('Escape');
    }

    // A second machine: fresh data folder, same server; restore from the card.
    second = await startSession(dav.ca);
    for (const [key, value] of [['webdav.url', `${dav.url}/vokra`], ['webdav.username', USER], ['webdav.password', PASSWORD]]) {
      await second.ok('store_set', { key, value });
    }
    await second.open();
    await second.main.getByTestId('webdav-restore').click();
    const rows = second.main.getByTestId('webdav-restore-list').locator('li');
    await until(async () => (await rows.count()) === 1, 'the listing');
    assert.match(await rows.first().textContent(), new RegExp(kept.replaceAll('.', '\\.')));
    await rows.first().locator('button').click();
    await second.main.getByTestId('webdav-restore-ok').click();
    await second.main.getByTestId('webdav-restored').waitFor({ timeout: 20000 });
    assert.equal(await second.ok('store_get', { key: 'activePresetId' }), 'casual');
    assert.equal((await second.ok('store_get', { key: 'history' }))[0].text, 'kept across machines');
    assert.equal(await second.ok('store_get', { key: 'webdav.password' }), PASSWORD, 'the local password stays');
    assert.deepEqual(pageErrors(main), []);
  });
});
