// The main page when its bridge goes away: a socket the program drops
// mid-session, and a program that stops answering while the page starts.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { call, heard, launchBrowser, openPage, startSimSession, startVokra, waitHeard } from './harness.mjs';

// Counts the page's bridge connections, so a test can see a reconnect (the
// recorder's sockets to the companion server are not counted).
function countSockets() {
  const Native = window.WebSocket;
  window.__sockets = 0;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      if (new URL(String(args[0])).pathname === '/bridge') window.__sockets += 1;
    }
  };
}

async function press(page, vk) {
  for (const down of [true, false]) {
    const answer = await call(page, 'sim:key', { vk, down });
    assert.equal(answer.ok, true, JSON.stringify(answer));
  }
}

describe('a page whose socket the program drops', () => {
  let session;
  let main;

  before(async () => {
    session = await startSimSession({ initScript: countSockets });
    main = session.main;
  });
  after(() => session?.stop());

  it('still hears ptt-down afterwards, and a subscription made as the socket dropped is registered again', async () => {
    const outcome = await main.evaluate(async () => {
      window.__heard = { 'ptt-down': [], 'ptt-up': [], 'outage-probe': [] };
      await window.__VOKRA__.listen('ptt-up', (payload) => window.__heard['ptt-up'].push(payload));
      await window.__VOKRA__.listen('ptt-down', (payload) => window.__heard['ptt-down'].push(payload));
      // The shell closes the socket on reading the drop, before it reads the
      // listen that follows. The page itself already listens to the key events,
      // so an event nobody else listens to is the one whose registration is in
      // flight at the drop.
      const drop = window.__VOKRA__.invoke('sim:drop_bridge', {});
      const listening = window.__VOKRA__.listen('outage-probe', (payload) => window.__heard['outage-probe'].push(payload));
      // Its own answer may go out before the close or be lost with the
      // connection, as any answer still queued then is.
      const dropped = await drop.then(
        () => 'settled',
        (error) => (String(error).includes('Dropped by sim:drop_bridge') ? 'settled' : String(error)),
      );
      window.__unlistenDown = await listening;
      await window.__VOKRA__.emit('outage-probe', { n: 1 });
      return { dropped, sockets: window.__sockets };
    });
    assert.deepEqual(outcome, { dropped: 'settled', sockets: 2 });
    await waitHeard(main, 'outage-probe', 1);

    await press(main, 163);
    await waitHeard(main, 'ptt-up', 1);
    const [down] = await heard(main, 'ptt-down');
    assert.equal(down?.keycode, 163);
    assert.equal(down.pttSetting, 'ControlRight');

    // Unsubscribing still reaches the program: the next probe is not heard,
    // while a later press still is.
    await main.evaluate(async () => {
      window.__unlistenDown();
      await window.__VOKRA__.emit('outage-probe', { n: 2 });
    });
    await press(main, 163);
    await waitHeard(main, 'ptt-up', 2);
    assert.equal((await heard(main, 'outage-probe')).length, 1);
  });

  it('refuses the drop from a page without a simulated desktop behind it', async () => {
    const plain = await startVokra();
    try {
      const page = await openPage(session.browser, plain.windows.get('main'));
      assert.deepEqual(await call(page, 'sim:drop_bridge'), { ok: false, error: 'sim: no simulated desktop is running' });
      await page.close();
    } finally {
      await plain.stop();
    }
  });
});

describe('a main page that starts while the program does not answer', () => {
  let app;
  let browser;

  before(async () => {
    app = await startVokra();
    // A page answered from the test's copies has no network address, so
    // Chromium would count it as public and keep it from reaching 127.0.0.1.
    browser = await launchBrowser({ args: ['--disable-features=LocalNetworkAccessChecks'] });
  });
  after(async () => {
    if (app?.child.exitCode === null) app.child.kill('SIGCONT');
    await browser?.close();
    await app?.stop();
  });

  it('says it cannot reach the program, keeps trying, and draws once it answers', async () => {
    // Load the page once and keep every file it fetched, so it can be loaded
    // again while the program is stopped; only its bridge then goes unanswered.
    const page = await browser.context.newPage();
    const files = new Map();
    let stopped = false;
    await page.route('**/*', async (route) => {
      const url = route.request().url();
      if (files.has(url)) return route.fulfill(files.get(url));
      if (stopped) return route.abort();
      // The page also asks the companion server (updates, notices), which no test starts here.
      const response = await route.fetch().catch(() => null);
      if (!response) return route.abort();
      const file = { status: response.status(), headers: response.headers(), body: await response.body() };
      files.set(url, file);
      return route.fulfill(file);
    });
    await page.goto(app.windows.get('main'));
    await page.getByTestId('app-frame').waitFor({ timeout: 5000 });

    app.child.kill('SIGSTOP');
    stopped = true;
    try {
      await page.reload();
      const notice = page.getByTestId('bridge-unreachable');
      await notice.waitFor({ timeout: 15000 });
      assert.match(await notice.innerText(), /Cannot reach Vokra/);
      assert.equal(await page.getByTestId('app-frame').count(), 0);
      const refused = await call(page, 'shell:app.getVersion');
      assert.equal(refused.ok, false);
      assert.match(refused.error, /cannot be reached/);
    } finally {
      app.child.kill('SIGCONT');
      stopped = false;
    }

    await page.getByTestId('app-frame').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('bridge-unreachable').count(), 0);
  });
});
