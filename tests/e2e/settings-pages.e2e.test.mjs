// The voice-engine page and the settings window against the running program
// and its real settings store: the work mode and the companion address with
// its health answers and the update check that follows it, the recognition
// test, the usage figures, junk stored values, refused writes, shortcut clashes,
// the language switch, start at login, and the microphone test with
// Chromium's fake microphone playing silence, a quiet tone and speech.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { emptyWav, speechWav, startCompanion } from './companion.mjs';
import { serveDictationSockets } from './fakeAddress.mjs';
import { WebSocket, callOk, launchBrowser, openPage, pageErrors, startSimSession, startVokra, until } from './harness.mjs';

/**
 * /healthz answering whatever `answer` holds: [status, content type, body]; `paths` lists what was asked.
 * Its dictation socket opens, as a companion's does.
 */
async function startHealthServer() {
  const state = { answer: [200, 'application/json', '{"asr":true,"llm":true}'], paths: [] };
  const server = http.createServer((req, res) => {
    state.paths.push(req.url);
    const [status, type, body] = state.answer;
    res.writeHead(status, { 'content-type': type, 'access-control-allow-origin': '*' });
    res.end(body);
  });
  const sockets = serveDictationSockets(server);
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

/**
 * A companion that accepts every socket and never answers; `tests` records
 * the sockets that carried a recognition test: frame sizes, the stop, when
 * they closed.
 */
async function startSilentServer() {
  const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 });
  const tests = [];
  server.on('connection', (socket) => {
    let entry = null;
    socket.on('message', (data, binary) => {
      if (!binary) {
        const message = JSON.parse(data.toString());
        if (message.cmd === 'start' && message.source === 'history_reprocess') tests.push((entry = { frames: [], stopped: false, closedAt: null }));
        if (entry && message.cmd === 'stop') entry.stopped = true;
      } else if (entry) entry.frames.push(data.length);
    });
    socket.on('close', () => entry && (entry.closedAt = Date.now()));
  });
  await new Promise((resolve) => server.once('listening', resolve));
  return {
    tests,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => (server.clients.forEach((c) => c.terminate()), server.close(resolve))),
  };
}

describe('voice-engine page and settings window on the running program', () => {
  let session;
  let main;
  let health;
  let companion;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const stored = (key) => ok('store_get', { key });
  const database = () => path.join(session.app.home, '.local', 'share', 'com.vokra.app', 'vokra.db');
  const sql = (text) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', database(), text], { encoding: 'utf8' });
  const open = async (hash, ready) => {
    await main.evaluate((h) => (window.location.hash = h), hash);
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await main.locator(ready).waitFor({ timeout: 10000 });
  };
  const textOf = (testId) => main.getByTestId(testId).textContent();

  before(async () => {
    session = await startSimSession();
    main = session.main;
    health = await startHealthServer();
    // The scripted recogniser answers at once: the recognition test is judged
    // by its 30 s limit, which a real recogniser on a busy machine can reach.
    companion = await startCompanion(0, ['--recognizer', 'scripted', '--script-text', 'the built-in clip']);
    await ok('store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await ok('store_set', { key: 'ui.language', value: 'en' });
  });
  after(async () => {
    await session?.stop();
    await health?.close();
    await companion?.stop();
  });

  it('server address: trailing slashes are no change; bad input never reaches the store; each health answer has its notice', async () => {
    await ok('store_set', { key: 'backendBaseUrl', value: `http://127.0.0.1:${companion.port}` });
    await ok('store_set', { key: 'workMode', value: 'server' });
    await open('#/voice-engine', '[data-testid=server-address-card]');
    const field = main.getByTestId('server-address');
    const saved = `http://127.0.0.1:${companion.port}`;
    assert.equal(await field.inputValue(), saved);
    await field.fill(`  ${saved}///  `);
    assert.equal(await main.getByTestId('unsaved-badge').count(), 0);
    assert.equal(await main.getByTestId('run-test').isDisabled(), false);

    await field.fill('');
    await main.getByTestId('save-address').click();
    await until(() => textOf('address-notice').then((t) => t === "The server address can't be empty.", () => false), 'the empty warning');
    assert.equal(await main.getByTestId('run-test').isDisabled(), true, 'the test waits for the unsaved address');
    assert.equal(await textOf('test-unsaved'), 'There are unsaved changes above. The test uses the saved values, so save first.');
    await field.fill('not a url');
    await field.press('Enter');
    await until(() => textOf('address-notice').then((t) => t.startsWith("That isn't a valid URL."), () => false), 'the invalid warning');
    assert.equal(await stored('backendBaseUrl'), saved);

    await field.fill('http://192.0.2.10:8787');
    assert.match(await textOf('insecure-warning'), /travel in the clear/);
    await field.fill('https://192.0.2.10:8787');
    assert.equal(await main.getByTestId('insecure-warning').count(), 0);

    // The tone goes with the words: a server that cannot recognise speech is
    // a warning, never drawn as a success.
    const cases = [
      [[200, 'text/html', '<!doctype html><title>Router</title>'], /^Address saved, but the connection check failed: /, 'error'],
      [[200, 'application/json', '{"asr":false,"llm":true}'], /^Saved\. It responds, but speech recognition isn't ready/, 'warning'],
      [[200, 'application/json', '{"asr":true,"llm":false}'], /^Saved\. Connected\. This server only does speech recognition/, 'success'],
      [[503, 'application/json', '{}'], /^Address saved, but the connection check failed: /, 'error'],
    ];
    for (const [answer, notice, tone] of cases) {
      health.state.answer = answer;
      await field.fill(health.url);
      await main.getByTestId('save-address').click();
      await until(() => textOf('address-notice').then((t) => notice.test(t), () => false), String(notice));
      assert.equal(await main.getByTestId('address-notice').getAttribute('class'), `notice ${tone}`, answer[2]);
      assert.equal(await stored('backendBaseUrl'), health.url, 'a failed check leaves the address saved');
    }
    assert.equal(await main.getByTestId('unsaved-badge').count(), 0);

    await field.fill(saved);
    await main.getByTestId('save-address').click();
    await until(() => textOf('address-notice').then((t) => /^Saved\. Connected, with both/.test(t) || /speech recognition/.test(t), () => false), 'the companion notice');
    assert.equal(await stored('backendBaseUrl'), saved);
  });

  it('a saved address resets the update state and checks for updates at the new origin', async () => {
    await ok('store_set', { key: 'workMode', value: 'server' });
    await open('#/voice-engine', '[data-testid=server-address-card]');
    await ok('store_set', { key: 'pendingUpdate', value: { version: '9.9.9', filePath: '/nowhere/v.run', sha512: 'S', signature: null } });
    health.state.answer = [200, 'application/json', '{"asr":true,"llm":true}'];
    health.state.paths.length = 0;
    await main.getByTestId('server-address').fill(health.url);
    await main.getByTestId('save-address').click();
    // The health check and the update check run side by side: either may reach the server first.
    await until(
      () => health.state.paths.includes('/api/desktop-updates/linux/x64/manifest') && health.state.paths.includes('/healthz'),
      'a health check and a manifest read at the new address',
      10000,
    );
    await until(async () => (await stored('pendingUpdate')) === null, 'the old pending package forgotten');
  });

  it('recognition test in server mode: the built-in clip through the real companion, and a server that never answers times out', async () => {
    const clip = Buffer.from(await ok('get_test_audio_b64', {}), 'base64');
    const seconds = ((clip.length - 44) / 2 / 16000).toFixed(1);
    await ok('store_set', { key: 'workMode', value: 'server' });
    await ok('store_set', { key: 'backendBaseUrl', value: `http://127.0.0.1:${companion.port}` });
    await open('#/voice-engine', '[data-testid=recognition-test]');
    await main.getByTestId('run-test').click();
    // The test's end either way, so that a failure shows its own words.
    await main.locator('[data-testid=test-result], [data-testid=test-failure]').first().waitFor({ timeout: 60000 });
    if (await main.getByTestId('test-failure').count()) assert.fail(await main.getByTestId('test-failure').textContent());
    const line = await main.getByTestId('test-result').locator('.row').textContent();
    assert.match(line, new RegExp(`^Serverserver-side ASRAudio ${seconds.replace('.', '\\.')}sTook \\d+ms$`));
    assert.equal(await main.getByTestId('test-result').locator('.test-text').textContent(), 'the built-in clip');

    const silent = await startSilentServer();
    try {
      await ok('store_set', { key: 'backendBaseUrl', value: silent.url });
      await open('#/voice-engine', '[data-testid=recognition-test]');
      const began = Date.now();
      await main.getByTestId('run-test').click();
      await until(() => main.getByTestId('run-test').isDisabled(), 'the test running');
      await main.getByTestId('test-failure').waitFor({ timeout: 45000 });
      const waited = Date.now() - began;
      assert.ok(waited >= 29000, `gave up after ${waited} ms, not 30 s`);
      assert.match(await main.getByTestId('test-failure').locator('p').first().textContent(), /^The recognition test failed: /);
      // The reason is a line of its own: a sentence.
      assert.equal(await main.getByTestId('test-failure').locator('.notice-detail').textContent(), 'Timed out');
      const failedAt = Date.now();
      assert.equal(silent.tests.length, 1, 'one test socket');
      const [sent] = silent.tests;
      assert.ok(sent.stopped && sent.frames.length > 1, 'the clip and the stop were sent');
      assert.ok(sent.frames.slice(0, -1).every((n) => n === 3200) && sent.frames.at(-1) <= 3200, `frames ${sent.frames}`);
      await until(() => sent.closedAt !== null && sent.closedAt - failedAt < 3000, 'the socket closed on time-out');
      assert.equal(await main.getByTestId('run-test').isDisabled(), false);
    } finally {
      await silent.close();
      await ok('store_set', { key: 'backendBaseUrl', value: `http://127.0.0.1:${companion.port}` });
    }
  });

  it('work mode: a choice is stored and the badge follows; a refused write keeps the old mode', async () => {
    await open('#/voice-engine', '[data-testid=mode-server]');
    await main.getByTestId('mode-local').click();
    await until(async () => (await stored('workMode')) === 'local', 'local stored');
    assert.equal(await main.getByTestId('server-address-card').count(), 0);
    await until(() => textOf('mode-badge').then((t) => ['Ready', 'Setup needed', 'Checking'].includes(t)), 'a readiness badge');

    sql("CREATE TRIGGER keep_mode BEFORE INSERT ON app_settings WHEN NEW.key = 'workMode' BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;");
    try {
      await main.getByTestId('mode-server').click();
      await main.getByTestId('mode-error').waitFor();
      assert.match(await textOf('mode-error'), /^Couldn't save: .*read-only/);
      assert.equal(await main.getByTestId('mode-local').getAttribute('aria-checked'), 'true');
      assert.equal(await stored('workMode'), 'local');
    } finally {
      sql('DROP TRIGGER keep_mode;');
    }
    await main.getByTestId('mode-server').click();
    await until(async () => (await stored('workMode')) === 'server', 'server stored');
    await until(() => textOf('mode-badge').then((t) => /connect/i.test(t)), 'the connection badge');
  });

  it('junk stored settings show the values the controls would use, and choosing one stores it', async () => {
    const junk = {
      audioRetentionDays: 14, logRetentionDays: 'weekly', readySoundEnabled: 'yes', protectClipboard: 0, historyEnabled: null,
      audioRetentionEnabled: 'no', selectedMic: 'default', overlayWaveTheme: 'neon', overlayWidth: 'huge',
      overlayWaveCustom: { mode: 'plaid', from: 'red', to: 42 }, overlayShowDuration: 'x', theme: 'purple', shortcutPTT: 17,
    };
    for (const [key, value] of Object.entries(junk)) await ok('store_set', { key, value });
    await open('#/settings', '[data-testid=general-settings]');
    main.errors.length = 0;
    const pressed = (group) => main.getByTestId(group).locator('[aria-pressed=true]').textContent();
    await until(async () => (await pressed('log-retention')) === '1 month', 'the log retention');
    assert.equal(await main.getByTestId('ready-sound').getAttribute('aria-checked'), 'true');
    assert.equal(await main.getByTestId('protect-clipboard').getAttribute('aria-checked'), 'true');
    assert.equal(await main.getByTestId('keep-audio').getAttribute('aria-checked'), 'true');
    assert.equal(await pressed('audio-retention'), '1 month');
    assert.equal(await main.getByTestId('mic-select').inputValue(), '');
    assert.equal(await stored('selectedMic'), '', 'the normalised microphone is stored again');
    await main.getByTestId('audio-retention').getByRole('button', { name: '1 month' }).click();
    await until(async () => (await stored('audioRetentionDays')) === 30, '30 stored');
    await main.getByTestId('keep-audio').click();
    await until(async () => (await stored('audioRetentionEnabled')) === false, 'off stored');
    assert.equal(await main.getByTestId('audio-retention').count(), 0);
    assert.equal(await stored('audioRetentionDays'), 30);

    await main.getByTestId('section-appearance').click();
    await main.getByTestId('wave-black-rainbow').waitFor();
    assert.equal(await main.getByTestId('wave-black-rainbow').getAttribute('aria-pressed'), 'true');
    assert.equal(await main.getByTestId('theme-light').getAttribute('aria-pressed'), 'true');
    assert.equal(await pressed('overlay-width'), 'Short', 'the width the overlay draws for an unknown value');
    assert.equal(await main.getByTestId('show-duration').getAttribute('aria-checked'), 'true');

    await main.getByTestId('wave-custom').click();
    await until(async () => (await stored('overlayWaveTheme')) === 'custom', 'custom stored');
    const hex = main.getByRole('textbox', { name: 'From HEX' });
    for (const value of ['#10', '#101', '#1010', '#10101', '#101010']) await hex.fill(value);
    await main.getByTestId('brightened-note').waitFor();
    await until(async () => (await stored('overlayWaveCustom'))?.from === '#101010', 'the last colour stored');
    assert.deepEqual(await stored('overlayWaveCustom'), { mode: 'gradient', from: '#101010', to: '#f472b6' });
    await main.getByTestId('theme-dark').click();
    await until(async () => (await stored('theme')) === 'dark', 'dark stored');
    assert.equal(await main.evaluate(() => document.documentElement.classList.contains('dark')), true);
    await main.getByTestId('theme-light').click();
    await until(async () => (await stored('theme')) === 'light', 'light stored');
    assert.deepEqual(pageErrors(main), []);
  });

  it('a refused write shows the old value again; a shortcut clash stores nothing; start at login writes its entry', async () => {
    await ok('store_set', { key: 'shortcutPTT', value: 'ControlRight' });
    await ok('store_set', { key: 'shortcutHandsFree', value: 'AltRight' });
    await open('#/settings', '[data-testid=general-settings]');
    const sound = main.getByTestId('ready-sound');
    await until(async () => (await sound.getAttribute('aria-checked')) === 'true', 'the switch');
    sql("CREATE TRIGGER keep_sound BEFORE INSERT ON app_settings WHEN NEW.key = 'readySoundEnabled' BEGIN SELECT RAISE(ABORT, 'disk is read-only'); END;");
    try {
      await sound.click();
      await main.getByTestId('setting-error').first().waitFor();
      assert.match(await main.getByTestId('setting-error').first().textContent(), /^Couldn't save: .*read-only/);
      assert.equal(await sound.getAttribute('aria-checked'), 'true');
    } finally {
      sql('DROP TRIGGER keep_sound;');
    }

    const card = main.getByTestId('shortcuts-card');
    await card.getByTestId('shortcut-box').first().click();
    await main.keyboard.down('ControlRight');
    await main.keyboard.up('ControlRight');
    await until(() => card.textContent().then((t) => t.includes('Same as the Push-to-talk shortcut. Pick another key.')), 'the clash message');
    assert.equal(await stored('shortcutHandsFree'), 'AltRight');

    const entry = path.join(session.app.home, '.config', 'autostart', 'vokra.desktop');
    const launch = main.getByTestId('auto-launch');
    // This desktop's login starts it, not Windows.
    const said = await main.locator('section.card', { has: launch }).textContent();
    assert.match(said, /Start at login.*log in to this desktop/, said);
    assert.doesNotMatch(said, /Windows/, said);
    const before = await launch.getAttribute('aria-checked');
    await launch.click();
    await until(async () => existsSync(entry) === (before === 'false'), 'the autostart entry to follow');
    assert.equal(await ok('get_auto_launch', {}), before === 'false');
    if (before !== 'false') {
      await launch.click();
      await until(async () => existsSync(entry), 'the autostart entry again');
    }
    // The entry starts what the run script starts, from paths that exist.
    const [program, build, script, ...args] = /^Exec=(.*)$/m.exec(readFileSync(entry, 'utf8'))[1].split(' ');
    assert.equal(program, '/usr/bin/env');
    assert.ok(existsSync(path.join(build.replace(/^BUILD=/, ''), 'src', 'main', 'vokra')), build);
    assert.ok(existsSync(script) && script.endsWith(path.join('scripts', 'run')), script);
    assert.deepEqual(args, ['--minimized']);
  });

  it('usage: figures for today and all time from the stored history, totals and usage profile', async () => {
    const now = Date.now();
    // Today's takes stay today when the test runs in the first minutes after midnight.
    const today = (ago) => Math.max(now - ago, new Date(now).setHours(0, 0, 0, 0));
    const records = [
      { id: 'u1', timestamp: today(60_000), charCount: 100, durationSec: 30, workMode: 'server', appName: 'Notepad.exe' },
      { id: 'u2', timestamp: today(90_000), charCount: 50, asrDurationSec: 15, workMode: 'cloud_api', appName: 'Notepad.exe' },
      { id: 'u3', timestamp: today(120_000), isEmpty: true, workMode: 'server' },
      { id: 'u4', timestamp: now - 10 * 86_400_000, charCount: 40, durationSec: 20, workMode: 'local', appName: 'Writer' },
    ];
    for (const r of records) await ok('history_add', { record: { llmText: 'x', asrText: 'x', ...r } });
    await ok('store_set', { key: 'stats', value: { totalChars: 5000, totalDurationSec: 600 } });
    await ok('store_set', { key: 'userStats', value: { totalWords: 0, totalSessions: 0, domainWords: {}, appUsageCount: { 'Notepad.exe': 9 }, firstUsedAt: now - 3 * 86_400_000 + 3_600_000 } });
    try {
      await open('#/settings', '[data-testid=general-settings]');
      main.errors.length = 0;
      await main.getByTestId('section-usage').click();
      // A figure joins each number to its unit with a no-break space; read as the words it shows.
      const figure = async (id) => (await main.getByTestId(id).locator('strong').textContent()).replace(/\u00a0/g, ' ');
      await until(async () => (await figure('usage-chars')) === '5,000', 'the stored total for all time');
      assert.match(await textOf('usage-since'), /^Using Vokra since \w+ \d+, \d{4} — 3 days so far$/);
      assert.equal(await figure('usage-records'), '4');
      assert.equal(await figure('usage-duration'), '10m 0s');
      assert.equal(await figure('usage-saved'), '1h 40m');
      assert.equal(await figure('usage-speed'), '500 chars/min');
      const apps = main.getByTestId('usage-Takes per app');
      assert.equal(await apps.locator('.usage-count-row').first().textContent(), 'Notepad9×', 'the profile count wins for all time');
      assert.equal(await main.getByTestId('usage-hours').locator('.usage-hour').count(), 24);

      await main.getByTestId('usage-range').getByRole('button', { name: 'Today' }).click();
      await until(async () => (await figure('usage-chars')) === '150', 'today counted from history');
      assert.equal(await figure('usage-records'), '3', 'the empty take is a record');
      assert.equal(await figure('usage-average'), '75', 'averaged over the two with text');
      assert.equal(await figure('usage-duration'), '45s');
      assert.equal(await figure('usage-longest'), '30s');
      assert.equal(await figure('usage-speed'), '0 chars/min', 'under a minute has no speed');
      assert.equal(await figure('usage-daily'), '3 takes / 150 chars');
      assert.equal(await main.getByTestId('usage-since').count(), 0);
      assert.equal(await apps.locator('.usage-count-row').first().textContent(), 'Notepad2×');
      const modes = await main.getByTestId('usage-Processing mode').locator('.usage-count-row').allTextContents();
      assert.deepEqual(modes, ['Server2×', 'Cloud API1×']);
      assert.deepEqual(pageErrors(main), []);
    } finally {
      for (const r of records) await ok('history_delete', { id: r.id });
      await ok('store_set', { key: 'stats', value: { totalChars: 0, totalDurationSec: 0 } });
    }
  });

  it('the language switch shows the interface in Chinese and stores it', async () => {
    await open('#/settings', '[data-testid=general-settings]');
    await main.getByTestId('language-choice').getByRole('button', { name: '简体中文' }).click();
    await until(async () => (await stored('ui.language')) === 'zh-CN', 'zh-CN stored');
    await until(() => main.getByTestId('general-settings').locator('h1').textContent().then((t) => t === '设置'), 'the Chinese title');
    await main.getByTestId('language-choice').getByRole('button', { name: 'English' }).click();
    await until(async () => (await stored('ui.language')) === 'en', 'en stored');
  });

  it('a dialog closes on a press and a release both on its backdrop, never on a drag into or out of it', async () => {
    // Each dialog: how to open it, the panel, and whether it is open.
    const dialogs = [
      {
        name: 'the settings window',
        open: () => open('#/settings', '[data-testid=general-settings]'),
        panel: () => main.getByTestId('settings-window'),
      },
      {
        name: 'the backup settings dialog',
        open: async () => {
          await open('#/settings', '[data-testid=general-settings]');
          await main.locator('[data-testid=webdav-setup], [data-testid=webdav-settings]').first().click();
        },
        panel: () => main.getByTestId('webdav-settings-dialog'),
      },
      {
        name: 'the settings export dialog',
        open: async () => {
          await open('#/settings', '[data-testid=general-settings]');
          await main.getByTestId('config-export').click();
        },
        panel: () => main.getByTestId('config-export-dialog'),
      },
    ];
    const { height } = main.viewportSize();
    // A corner of the window, outside every panel.
    const backdrop = { x: 4, y: height - 4 };
    const drag = async (from, to) => {
      await main.mouse.move(from.x, from.y);
      await main.mouse.down();
      await main.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2);
      await main.mouse.move(to.x, to.y);
      await main.mouse.up();
    };
    for (const { name, open: show, panel } of dialogs) {
      await show();
      await panel().waitFor({ timeout: 10000 });
      // Its heading: inside the panel and on no control.
      const box = await panel().locator('h2, h1').first().boundingBox();
      const inside = { x: box.x + 2, y: box.y + box.height / 2 };
      for (const [gesture, from, to] of [
        ['a drag from the panel out over the backdrop', inside, backdrop],
        ['a press on the backdrop let go in the panel', backdrop, inside],
      ]) {
        await drag(from, to);
        // Whatever the browser does with the release has happened once a frame is drawn.
        await main.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.ok(await panel().isVisible(), `${name} stays open after ${gesture}`);
      }
      await drag(backdrop, backdrop);
      await panel().waitFor({ state: 'detached', timeout: 10000 });
    }
  });
});

describe('microphone test with a fake microphone', () => {
  let app;
  let dir;
  before(async () => {
    app = await startVokra(['--platform=sim']);
    dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-mic-'));
  });
  after(async () => {
    await app?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  /** A 16 kHz mono WAV of `seconds` from `sample(i)`. */
  async function wavFile(name, seconds, sample) {
    const n = Math.round(seconds * 16000);
    const wav = emptyWav(n);
    for (let i = 0; i < n; i++) wav.writeInt16LE(Math.round(sample(i)), 44 + i * 2);
    const file = path.join(dir, name);
    await writeFile(file, wav);
    return file;
  }

  async function levelFor(file) {
    const browser = await launchBrowser({
      args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${file}`],
    });
    try {
      const page = await openPage(browser, app.windows.get('main'));
      await callOk(page, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
      await callOk(page, 'store_set', { key: 'ui.language', value: 'en' });
      await page.evaluate(() => (window.location.hash = '#/settings'));
      await page.reload();
      await page.getByTestId('mic-test').waitFor({ timeout: 10000 });
      // Every level the test shows, kept in the page: a busy browser answers
      // a poll late, and the last level can come and go between two polls.
      await page.evaluate(() => {
        window.__levels = [];
        const look = () => {
          const level = document.querySelector('[data-testid=mic-level]')?.getAttribute('data-level');
          if (level && window.__levels.at(-1) !== level) window.__levels.push(level);
        };
        new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-level'] });
        look();
      });
      await page.getByTestId('mic-test').click();
      await page.getByTestId('mic-level').waitFor({ timeout: 10000 });
      // The last level shown before the five seconds are over and it goes.
      await page.getByTestId('mic-level').waitFor({ state: 'detached', timeout: 30_000 });
      // Awaited here: the browser closes in `finally` as soon as this returns.
      return await page.evaluate(() => window.__levels.at(-1) ?? null);
    } finally {
      await browser.close();
    }
  }

  it('reads silence as silent, a quiet tone as quiet and speech as good', async () => {
    const silence = await wavFile('silence.wav', 6, () => 0);
    const quiet = await wavFile('quiet.wav', 6, (i) => 100 * Math.sin((2 * Math.PI * 440 * i) / 16000));
    // The recorded sentence, made louder so that every half-second look inside a word hears it well.
    const spoken = await readFile((await speechWav(dir)).file);
    const speech = await wavFile('speech.wav', (spoken.length - 44) / 32000, (i) => Math.max(-32768, Math.min(32767, 4 * spoken.readInt16LE(44 + i * 2))));
    assert.equal(await levelFor(silence), 'silent');
    assert.equal(await levelFor(quiet), 'low');
    assert.equal(await levelFor(speech), 'normal');
  });
});
