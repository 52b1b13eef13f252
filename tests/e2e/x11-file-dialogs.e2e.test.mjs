// The file dialogs on a real X11 desktop (Xvfb with openbox), driven as a
// user drives them: the dialog shows over the main window in Chromium,
// titled in the interface language and modal to that window; a path typed
// into it and Return chooses, Escape cancels. Each page that asks for a
// file gets what the user chose: a history export written there, the
// diagnostics zip saved there, the models folder moved there, a full backup
// restored from the file picked.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { call, callOk, launchBrowser, logText, openPage, outputDir, startVokra, until } from './harness.mjs';
import { startXDesktop } from './xdesktop.mjs';

const OUTPUT = await outputDir('test-output', 'x11-file-dialogs');

describe('file dialogs on an X11 desktop', () => {
  let desktop;
  let app;
  let browser;
  let main;
  let mainWindow;
  let work;

  // The newest page of a window is the one the program talks to: the
  // program's own Chromium connects first, then the test's page takes over,
  // while the program's window stays on the desktop as the dialogs' parent.
  // After a restart the log still holds the earlier run's connections; only
  // one after this run's start line is its own Chromium's page (a page of the
  // test's opened before it would be replaced by it).
  async function connect() {
    await until(async () => {
      const log = await logText(app);
      return /\[shell\] bridge: window main connected/.test(log.slice(log.lastIndexOf(' Vokra starting version=')));
    }, 'the main page in Chromium', 60_000);
    mainWindow = await until(() => desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Vokra$']).then((o) => o.split('\n')[0], () => ''),
      'the main window', 20_000);
    main = await openPage(browser, app.windows.get('main'));
    await callOk(main, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await callOk(main, 'store_set', { key: 'ui.language', value: 'en' });
  }

  async function openRoute(hash, ready) {
    await main.evaluate((h) => (window.location.hash = h), hash);
    await main.reload();
    await main.getByTestId(ready).waitFor({ timeout: 15_000 });
  }

  /** The dialog window titled `title`, once it is on the screen and has the keyboard. */
  async function dialog(title) {
    const id = await until(
      () => desktop.x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).then((o) => o.split('\n')[0], () => ''),
      `the dialog "${title}"`, 20_000);
    await until(async () => (await desktop.activeWindow()) === id, `the dialog "${title}" to have the keyboard`, 20_000);
    return id;
  }

  const gone = (id) => until(async () => !(await desktop.x('xdotool', ['search', '--onlyvisible', '--name', '.']).catch(() => '')).split('\n').includes(id),
    'the dialog to close', 20_000);

  /** Types `where` into the chooser's location field as a user does, then Return. */
  async function choose(id, where, { replaceName = false } = {}) {
    // A save dialog's name field has the keyboard already; elsewhere "/" opens the location field.
    if (replaceName) await desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    else await desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
    await desktop.x('xdotool', ['type', '--delay', '15', where]);
    await desktop.x('xdotool', ['key', 'Return']);
    await gone(id);
  }

  before(async () => {
    await mkdir(OUTPUT, { recursive: true });
    work = await mkdtemp(path.join(os.tmpdir(), 'vokra-dialogs-'));
    desktop = await startXDesktop();
    app = await startVokra([], { DISPLAY: desktop.display, VOKRA_WEBVIEW: 'chromium' });
    browser = await launchBrowser();
    await connect();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await desktop?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  it('exports history to the file chosen in a titled dialog modal to the main window; Escape cancels', async () => {
    await callOk(main, 'history_add', {
      record: { id: 'dialog-note', timestamp: Date.now(), llmText: 'a note exported through the dialog', asrText: 'a note', charCount: 34 },
    });
    await openRoute('#/history', 'history-export');
    await main.getByTestId('history-export').click();
    const id = await dialog('Export history');
    const transient = await desktop.x('xprop', ['-id', id, 'WM_TRANSIENT_FOR']);
    assert.equal(Number(/window id # (0x[0-9a-f]+)/.exec(transient)?.[1]), Number(mainWindow), transient);
    assert.match(await desktop.x('xprop', ['-id', id, '_NET_WM_STATE']), /_NET_WM_STATE_MODAL/);
    await desktop.x('import', ['-window', 'root', path.join(OUTPUT, 'export-dialog.png')]);

    // A second request while it is open shows no second dialog and answers none.
    assert.equal(await callOk(main, 'shell:dialog.save', { defaultPath: 'other.json', title: 'Export history' }), null);
    assert.match(await logText(app), /\[shell\] file dialog: save not shown: another file dialog is open/);
    assert.equal((await desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Export history$'])).split('\n').length, 1);

    const target = path.join(work, 'picked history.json');
    await choose(id, target, { replaceName: true });
    await until(() => main.getByTestId('export-line').textContent().then((t) => t === `Saved to ${target}`, () => false), 'the saved line');
    const exported = JSON.parse(await readFile(target, 'utf8'));
    assert.deepEqual(exported.records.map((r) => r.id), ['dialog-note']);

    await main.getByTestId('history-export').click();
    const again = await dialog('Export history');
    await desktop.x('xdotool', ['key', 'Escape']);
    await gone(again);
    await until(() => main.getByTestId('export-line').textContent().then((t) => t === 'Export canceled.', () => false), 'the cancelled line');
    assert.deepEqual(await readdir(work), ['picked history.json'], 'nothing else written');
  });

  it('saves the diagnostics zip where the user chose', async () => {
    await openRoute('#/diagnostics', 'diagnostics-page');
    await main.getByTestId('issue-crash').click();
    await main.getByTestId('report-download').click();
    const id = await dialog('Save diagnostics');
    const target = path.join(work, 'report.zip');
    await choose(id, target, { replaceName: true });
    await main.getByTestId('report-saved').waitFor({ timeout: 15_000 });
    assert.equal((await readFile(target)).subarray(0, 2).toString(), 'PK', 'a zip archive');
  });

  it('moves the models folder to the folder picked; a cancelled pick changes nothing', async () => {
    await callOk(main, 'store_set', { key: 'workMode', value: 'local' });
    const before = await callOk(main, 'get_models_dir', {});
    const model = path.join(before.current, 'dialog-model');
    await mkdir(model, { recursive: true });
    await writeFile(path.join(model, 'weights.gguf'), 'GGUF model bytes');
    await openRoute('#/voice-engine', 'local-advanced');
    await main.getByTestId('local-advanced-toggle').click();

    await main.getByTestId('change-models-dir').click();
    const cancelled = await dialog('Choose where to store models');
    const cancels = (await logText(app)).match(/file dialog: open cancelled/g)?.length ?? 0;
    await desktop.x('xdotool', ['key', 'Escape']);
    await gone(cancelled);
    await until(async () => ((await logText(app)).match(/file dialog: open cancelled/g)?.length ?? 0) > cancels, 'the cancel answered');
    assert.equal(await main.getByTestId('confirm-models-dir').count(), 0, 'no confirmation after a cancel');
    assert.deepEqual(await callOk(main, 'get_models_dir', {}), before);

    const picked = path.join(work, 'models elsewhere');
    await mkdir(picked);
    await main.getByTestId('change-models-dir').click();
    const id = await dialog('Choose where to store models');
    await choose(id, picked);
    await main.getByTestId('confirm-models-dir').waitFor({ timeout: 15_000 });
    await main.getByTestId('confirm-models-dir').click();
    await until(async () => (await callOk(main, 'get_models_dir', {})).current === picked, 'the models folder moved', 30_000);
    assert.equal(await readFile(path.join(picked, 'dialog-model', 'weights.gguf'), 'utf8'), 'GGUF model bytes');
  });

  it('restores a full backup picked in the open dialog; Escape cancels without a change', async () => {
    await callOk(main, 'history_add', { record: { id: 'kept-in-backup', timestamp: Date.now(), llmText: 'restored by the dialog', asrText: 'x', charCount: 22 } });
    const archive = await callOk(main, 'export_full', { scope: { includeHistory: true, includeAudio: true } });
    const picked = path.join(work, 'backup.zip');
    await writeFile(picked, await readFile(archive));
    await callOk(main, 'history_delete', { id: 'kept-in-backup' });
    await openRoute('#/settings', 'backup-card');

    await main.getByTestId('full-import').click();
    const cancelled = await dialog('Import all data');
    await desktop.x('xdotool', ['key', 'Escape']);
    await gone(cancelled);
    await until(async () => !(await main.getByTestId('full-import').isDisabled()), 'the card idle again');
    assert.equal(await main.getByTestId('full-import-dialog').count(), 0);
    assert.equal(await main.getByTestId('backup-error').count(), 0);

    await main.getByTestId('full-import').click();
    const id = await dialog('Import all data');
    await choose(id, picked);
    await main.getByTestId('full-import-dialog').getByRole('button', { name: 'Overwrite and import' }).click();
    const address = app.windows.get('main');
    await main.getByTestId('import-done').waitFor({ timeout: 30_000 });
    // The program starts again on what was restored.
    await until(() => app.windows.get('main') !== address, 'the program started again', 60_000);
    await main.close();
    await connect();
    const restored = await callOk(main, 'history_list', { query: { keyword: 'restored by the dialog' } });
    assert.deepEqual(restored.map((r) => r.id), ['kept-in-backup']);
  });
});

// Kept apart from the desktop above: the main window headless (a browser's
// page), a dialog still comes, centred and with no window to be modal to.
describe('file dialogs without the main window on the desktop', () => {
  it('shows the open dialog titled in Chinese and answers the file chosen', async () => {
    const desktop = await startXDesktop();
    const app = await startVokra([], { DISPLAY: desktop.display });
    const browser = await launchBrowser();
    const work = await mkdtemp(path.join(os.tmpdir(), 'vokra-dialogs-'));
    try {
      const main = await openPage(browser, app.windows.get('main'));
      await until(async () => /\[webkit\] the overlay and the update notification are shown with WebKitGTK/.test(await logText(app)),
        'the WebKitGTK host', 15_000);
      await callOk(main, 'store_set', { key: 'ui.language', value: 'zh-CN' });
      const file = path.join(work, 'settings.JSON');
      await writeFile(file, '{}');
      const answer = call(main, 'shell:dialog.open', { filters: [{ name: 'Vokra', extensions: ['json'] }] });
      // A title outside Latin-1 is only in the UTF-8 name, which xdotool's search does not read.
      await until(async () => {
        const id = await desktop.activeWindow();
        return id !== '' && (await desktop.x('xprop', ['-id', id, '_NET_WM_NAME']).catch(() => '')).includes('"打开"');
      }, 'the dialog titled in Chinese, with the keyboard', 20_000);
      await desktop.x('import', ['-window', 'root', path.join(OUTPUT, 'open-dialog-zh.png')]);
      await desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
      await desktop.x('xdotool', ['type', '--delay', '15', file]);
      await desktop.x('xdotool', ['key', 'Return']);
      assert.deepEqual(await answer, { ok: true, value: file });
      // Bad options are refused before anything shows.
      const refused = await call(main, 'shell:dialog.open', { filters: [{ name: 'any', extensions: ['*'] }] });
      assert.equal(refused.ok, false);
      assert.match(refused.error, /an extension is letters, digits/);
    } finally {
      await browser.close();
      await app.stop();
      await desktop.stop();
      await rm(work, { recursive: true, force: true });
    }
  });
});
