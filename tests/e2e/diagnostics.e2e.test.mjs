// The diagnostics page against the running program and the real companion
// server: the status of each service, a failure that shows up in the
// report's summary and the log, a report with two screenshots sent for a
// ticket (the server keeps the very zip the program built) and one saved
// through the save dialog. Then the set-ups that cannot dictate: a server
// whose recogniser is not ready, one that never answers, and a local model
// that is not downloaded, each named as the voice-engine page names it.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startCompanion } from './companion.mjs';
import { serveDictationSockets } from './fakeAddress.mjs';
import { callOk, launchBrowser, openAt, openPage, pageErrors, startSimSession, startVokra, storeSettings, until } from './harness.mjs';

const PNG = (fill, size) => Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(size, fill)]);

// The entries of a zip and the text of its timeline, through Python's reader.
function zipContents(file) {
  const script = 'import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n' +
    'print(json.dumps({"names": z.namelist(), "timeline": z.read("timeline.json").decode(), "settings": z.read("settings.json").decode()}))';
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

describe('diagnostics page', () => {
  let server;
  let app;
  let browser;
  let main;
  let saveDir;
  let diagDir;

  before(async () => {
    saveDir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-saved-'));
    server = await startCompanion();
    app = await startVokra(['--platform=sim']);
    diagDir = path.join(path.dirname(path.dirname(app.logFile)), 'diagnostics');
    browser = await launchBrowser();
    main = await openPage(browser, app.windows.get('main'));
    const settings = {
      onboardingVersion: '0.2.5',
      'ui.language': 'en',
      backendBaseUrl: `http://127.0.0.1:${server.port}`,
      aiEnabled: false,
      'cloudAi.apiKey': 'sk-never-leaves-1234',
    };
    for (const [key, value] of Object.entries(settings)) await callOk(main, 'store_set', { key, value });
    await main.evaluate(() => (window.location.hash = '#/diagnostics'));
    await main.reload();
    await main.getByTestId('diagnostics-page').waitFor({ timeout: 10000 });
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await server?.stop();
    if (saveDir) await rm(saveDir, { recursive: true, force: true });
  });

  const status = (id) => main.getByTestId(`status-${id}`).getAttribute('data-status').catch(() => null);

  it('shows each service, a forced failure in the summary and the log, then sends and saves a report', async () => {
    await until(async () => (await status('server')) === 'ok', 'the companion server to check out', 10000);
    assert.equal(await status('mode'), 'ok');
    assert.equal(await status('asr'), 'ok');
    assert.equal(await status('ai'), 'disabled');
    assert.match(await main.getByTestId('status-server').textContent(), /Reachable \(http:\/\/127\.0\.0\.1:\d+\)/);

    // At the main window's own size, in both languages, every text fits its box.
    await main.setViewportSize({ width: 1120, height: 768 });
    for (const language of ['zh-CN', 'en']) {
      await callOk(main, 'store_set', { key: 'ui.language', value: language });
      await main.reload();
      await main.getByTestId('status-server').waitFor({ timeout: 10000 });
      await main.locator('.report-options > summary').click();
      await main.locator('.report-contents > summary').click();
      const overflowing = await main.evaluate(() =>
        [...document.querySelectorAll('.diagnostics-page button, .diagnostics-page summary, .diagnostics-page .status-item > span, .diagnostics-page dd, .diagnostics-page label')]
          .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().right > document.querySelector('.diagnostics-page').getBoundingClientRect().right + 1)
          .map((el) => el.textContent));
      assert.deepEqual(overflowing, [], language);
      if (process.env.VOKRA_SCREENSHOTS) await main.screenshot({ path: path.join(process.env.VOKRA_SCREENSHOTS, `diagnostics-${language}.png`) });
    }

    // A failure as the client reports one: it reaches the log and the preview.
    const summary = () => main.getByTestId('report-summary').textContent();
    await until(async () => /key events/.test(await summary()), 'the first summary');
    const errorsBefore = Number(/(\d+) errors/.exec(await summary())[1]);
    await callOk(main, 'append_debug_log', {
      payload: { kind: 'runtime', level: 'error', source: 'recorder', message: 'microphone capture failed\n[2026-01-01 00:00:00.000] [ERROR] [x] forged' },
    });
    await main.getByTestId('report-refresh').click();
    await until(async () => (await summary()).includes(`, ${errorsBefore + 1} errors`), 'one more error in the summary');
    await main.getByTestId('refresh-log').click();
    const forced = async () => (await main.getByTestId('native-log').textContent()).split('\n').filter((l) => l.includes('microphone capture failed'));
    await until(async () => (await forced()).length > 0, 'the failure in the native log');
    assert.equal((await forced()).length, 1);
    assert.match((await forced())[0], /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] \[recorder\] microphone capture failed\\n\[2026-01-01/);

    // A screenshot over 5 MB is refused by the form before anything is built.
    const send = main.getByTestId('report-send');
    assert.equal(await send.isDisabled(), true, 'no type chosen yet');
    await main.getByTestId('issue-overlay').click();
    await main.getByTestId('report-file').setInputFiles([{ name: 'huge.png', mimeType: 'image/png', buffer: PNG(1, 6 * 1024 * 1024) }]);
    assert.equal(await main.getByTestId('report-error').textContent(), 'huge.png is larger than 5 MB.');
    await main.getByTestId('report-shot').getByRole('button').click();

    await main.getByTestId('report-file').setInputFiles([
      { name: 'one.png', mimeType: 'image/png', buffer: PNG(1, 1000) },
      { name: 'two.png', mimeType: 'image/png', buffer: PNG(2, 2000) },
    ]);
    assert.equal(await main.getByTestId('report-shot').count(), 2);
    await send.click();
    await main.getByTestId('report-sent').waitFor({ timeout: 15000 });
    const ticket = /Ticket: (\S+)/.exec(await main.getByTestId('report-sent').textContent())[1];

    const built = (await readdir(diagDir)).filter((f) => f.endsWith('.zip'));
    assert.equal(built.length, 1, `one zip in ${built}`);
    const stored = await readFile(path.join(server.dataDir, 'diagnostics', `${ticket}.zip`));
    assert.deepEqual(stored, await readFile(path.join(diagDir, built[0])), 'the server keeps the zip the program built');
    const contents = zipContents(path.join(diagDir, built[0]));
    assert.deepEqual(contents.names.filter((n) => !n.startsWith('logs/')), ['manifest.json', 'settings.json', 'images/one.png', 'images/two.png', 'timeline.json']);
    assert.match(contents.timeline, /microphone capture failed/);
    assert.doesNotMatch(contents.timeline, /"title": "forged"/);
    assert.equal(await main.getByTestId('report-shot').count(), 0, 'the form is cleared after sending');

    // Saved through the save dialog: the zip moves to the chosen place.
    const savedName = `vokra-diagnostics-${new Date().toISOString().slice(0, 10)}.zip`;
    await callOk(main, 'sim:answer_file_dialog', { answer: path.join(saveDir, savedName) });
    await main.getByTestId('issue-crash').click();
    await main.getByTestId('report-download').click();
    await main.getByTestId('report-saved').waitFor({ timeout: 15000 });
    assert.deepEqual(await readdir(saveDir), [savedName]);
    assert.deepEqual((await readdir(diagDir)).filter((f) => f.endsWith('.zip')), built, 'the saved zip left the folder');
    execFileSync('unzip', ['-tq', path.join(saveDir, savedName)]);

    // The companion server gone: its check says so, and the connection's
    // errors show among the runtime events once the status is refreshed.
    await server.kill();
    await until(async () => {
      await main.getByTestId('status-refresh').click();
      await main.waitForTimeout(300);
      return (await status('server')) === 'error' && (await main.getByTestId('runtime-events').textContent()).includes('[websocket]');
    }, 'the server check to fail and the connection errors to show', 15000);

    // The common problem leads to the report with its type chosen.
    await main.locator('[data-testid=common-problems] summary').click();
    await main.getByTestId('faq-report').click();
    // The form takes the chosen type in an effect, a frame after the click.
    await until(async () => (await main.getByTestId('issue-insert_failed').getAttribute('aria-pressed')) === 'true', 'the report type chosen by the common problem');

    // "Something else" holds its options open and wants a description first.
    const options = main.locator('.report-options');
    await options.locator('summary').click();
    assert.equal(await options.evaluate((d) => d.open), false);
    await main.getByTestId('issue-other').click();
    assert.equal(await options.evaluate((d) => d.open), true);
    await options.locator('summary').click();
    assert.equal(await options.evaluate((d) => d.open), true, 'it cannot be closed while the type is "other"');
    assert.equal(await main.getByTestId('report-download').isDisabled(), true);
    assert.equal(await main.getByTestId('report-download').getAttribute('title'), 'You picked "Something else" — tell us briefly what happened.');
    await main.getByTestId('report-description').fill('the window froze');
    assert.equal(await main.getByTestId('report-download').isDisabled(), false);
    assert.deepEqual(pageErrors(main).filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(e)), []);
  });
});

/** A companion whose /healthz answers `state.body` and whose dictation socket opens, or that never answers while `state.silent`. */
async function startFakeCompanion() {
  const state = { body: '{"asr":false,"llm":true}', silent: false };
  const server = http.createServer((req, res) => {
    if (state.silent) return;
    res.writeHead(req.url === '/healthz' ? 200 : 404, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.end(state.body);
  });
  const sockets = serveDictationSockets(server, () => !state.silent);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      for (const socket of sockets.clients) socket.terminate();
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

describe('diagnostics status of set-ups that cannot dictate', () => {
  let session;
  let main;
  let companion;

  before(async () => {
    companion = await startFakeCompanion();
    session = await startSimSession();
    main = session.main;
  });
  after(async () => {
    await session?.stop();
    await companion?.close();
  });

  const store = (settings) => storeSettings(main, settings);
  const open = (hash, ready) => openAt(main, hash, ready);
  const item = async (id) => {
    const el = main.getByTestId(`status-${id}`);
    return { status: await el.getAttribute('data-status'), detail: await el.locator('.status-detail').textContent() };
  };
  // The check has run once the server's item shows; the ASR item follows it in the same pass.
  const checked = () => until(async () => (await main.getByTestId('status-asr').count()) > 0, 'the status check', 20000);

  it('names why each part cannot dictate, in the words of the voice-engine page', async () => {
    await store({ onboardingVersion: '0.2.5', 'ui.language': 'en', workMode: 'server', backendBaseUrl: companion.url, aiEnabled: true });

    // A server that answers but whose recogniser is not ready: recognition is an error, clean-up still works.
    await open('#/diagnostics', '[data-testid=status-card]');
    await checked();
    assert.deepEqual(await item('server'), { status: 'ok', detail: `Reachable (${companion.url})` });
    assert.deepEqual(await item('asr'), {
      status: 'error',
      detail: "It responds, but speech recognition isn't ready on that server, so you can't dictate with it yet. Check whether the ASR model loaded on the server.",
    });
    assert.equal((await item('ai')).status, 'ok');

    // A server that never answers: neither recognition nor its clean-up can be counted on.
    companion.state.silent = true;
    for (const [language, notConnected] of [['en', 'Backend not connected'], ['zh-CN', '后端未连接']]) {
      await store({ 'ui.language': language });
      await open('#/diagnostics', '[data-testid=status-card]');
      await until(async () => (await main.getByTestId('status-server').getAttribute('data-status').catch(() => null)) === 'error', 'the silent server to time out', 30000);
      assert.deepEqual(await item('asr'), { status: 'error', detail: notConnected }, language);
      assert.deepEqual(await item('ai'), { status: 'error', detail: notConnected }, language);
    }

    // Local mode with the selected model not downloaded: the model card's warning, in both languages.
    await store({ workMode: 'local', 'localAsr.modelId': 'sensevoice-small-gguf' });
    for (const language of ['en', 'zh-CN']) {
      await store({ 'ui.language': language });
      await open('#/voice-engine', '[data-testid=model-not-downloaded]');
      const warning = (await main.getByTestId('model-not-downloaded').textContent()).trim();
      await open('#/diagnostics', '[data-testid=status-card]');
      await until(async () => (await main.getByTestId('status-compute').count()) > 0, 'the local engine items', 20000);
      assert.deepEqual(await item('asr'), { status: 'error', detail: `sensevoice-small-gguf \u2014 ${warning}` }, language);
      // The compute device is named in the interface's language: no English words in the Chinese one.
      if (language === 'zh-CN') assert.doesNotMatch((await item('compute')).detail, /threads|\(/);
    }
    assert.deepEqual(pageErrors(main).filter((e) => !/Failed to load resource|ERR_|\/ws\/transcribe|\[websocket\]/.test(e)), []);
  });
});
