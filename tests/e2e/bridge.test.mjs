// The pages and the real program talking over the loopback bridge.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { call, credentialsOf, heard, launchBrowser, nextMessage, openPage, startVokra, tryUpgrade, waitHeard, pageErrors } from './harness.mjs';

// A `_raw` call: the framed body is built in the page and sent as bytes.
function callRaw(page, cmd, header, headerText, bytes) {
  return page.evaluate(async ([cmd, header, headerText, bytes]) => {
    const head = new TextEncoder().encode(headerText ?? JSON.stringify(header));
    const body = new Uint8Array(4 + head.length + bytes.length);
    new DataView(body.buffer).setUint32(0, head.length, true);
    body.set(head, 4);
    body.set(bytes, 4 + head.length);
    try {
      return { ok: true, value: await window.__VOKRA__.invoke(cmd, body) };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  }, [cmd, header, headerText, bytes]);
}

// Starts recording one event's payloads in the page.
async function record(page, event) {
  await page.evaluate(async (event) => {
    window.__heard ??= {};
    window.__heard[event] = [];
    await window.__VOKRA__.listen(event, (payload) => window.__heard[event].push(payload));
  }, event);
}

// The overlay window is made hidden by the pre-warm, about 1.5 s after start.
async function overlayAddress(app) {
  return app.waitForWindow('overlay', 10000);
}


describe('pages over the bridge', () => {
  let app;
  let browser;
  let main;

  before(async () => {
    app = await startVokra();
    browser = await launchBrowser();
    main = await openPage(browser, app.windows.get('main'));
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('loads the main page and draws its frame once the bridge has answered', async () => {
    assert.equal(await main.title(), 'Vokra');
    const served = await (await fetch(new URL('/index.html', app.origin))).text();
    assert.match(served, /<html lang="zh-CN">/);
    // The frame is drawn only after the onboarding state was read from the store.
    await main.getByTestId('app-frame').waitFor({ timeout: 5000 });
    assert.equal(await main.locator('.titlebar .product-name').textContent(), 'Vokra');
    // The token does not stay in the address bar.
    assert.ok(!main.url().includes('token='), main.url());
    // Start-up under the served content security policy left no error behind.
    assert.deepEqual(pageErrors(main), []);
  });

  it('keeps its bridge across a reload', async () => {
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    assert.deepEqual(await call(main, 'shell:app.getName'), { ok: true, value: 'Vokra' });
  });

  it('builds the main window from its configuration: title, frameless, and never smaller than 800 × 600', async () => {
    const info = async () => (await call(main, 'shell:window.info')).value;
    const built = await info();
    assert.deepEqual(
      { title: built.title, decorations: built.decorations, size: built.size, minSize: built.minSize },
      { title: 'Vokra', decorations: false, size: { width: 1120, height: 768 }, minSize: { width: 800, height: 600 } },
    );
    const sizes = [
      [{ width: 400, height: 300 }, { width: 800, height: 600 }],
      [{ width: 1000, height: 200 }, { width: 1000, height: 600 }],
      [{ width: 900, height: 700 }, { width: 900, height: 700 }],
      [{ width: 1120, height: 768 }, { width: 1120, height: 768 }],
    ];
    for (const [asked, given] of sizes) {
      assert.deepEqual(await call(main, 'shell:window.setSize', asked), { ok: true, value: null });
      assert.deepEqual((await info()).size, given, JSON.stringify(asked));
    }
  });

  it('answers JSON commands, and names the ones it does not know', async () => {
    assert.deepEqual(await call(main, 'store_set', { key: 'e2e.note', value: { n: 1, s: '语音' } }), { ok: true, value: null });
    assert.deepEqual(await call(main, 'store_get', { key: 'e2e.note' }), { ok: true, value: { n: 1, s: '语音' } });
    assert.deepEqual(await call(main, 'store_get', { key: 'shortcutPTT' }), { ok: true, value: 'ControlRight' });
    assert.deepEqual(await call(main, 'e2e_no_such_command'), { ok: false, error: 'command e2e_no_such_command not found' });
    assert.deepEqual(await call(main, 'shell:e2e.bogus'), { ok: false, error: "shell: unknown operation 'e2e.bogus'" });
  });

  it('carries raw bytes both ways: a recording saved from PCM and read back as a WAV file', async () => {
    const pcm = Array.from({ length: 3200 }, (_, i) => (i * 7) & 0xff);
    const saved = await callRaw(main, 'save_pcm_as_wav_raw', { id: 'e2e-rec-1', sampleRate: 16000 }, null, pcm);
    assert.equal(saved.ok, true, saved.error);
    assert.match(saved.value, /e2e-rec-1\.wav$/);

    const read = await call(main, 'read_audio_file_bytes', { filePath: saved.value });
    assert.equal(read.ok, true, read.error);
    const bytes = read.value.bytes;
    assert.equal(bytes.length, 44 + pcm.length);
    assert.equal(String.fromCharCode(...bytes.slice(0, 4)), 'RIFF');
    assert.deepEqual(bytes.slice(44), pcm);
  });

  it('reports a framed body whose header is not JSON', async () => {
    const answer = await callRaw(main, 'save_pcm_as_wav_raw', null, '{"id": oops}', [1, 2]);
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^Invalid request parameters: /);
  });

  it('delivers a broadcast to the sender and a targeted emit only to its window', async () => {
    await record(main, 'e2e-ping');
    await main.evaluate(async () => {
      await window.__VOKRA__.emitTo('update-notification', 'e2e-ping', { n: 0 });
      await window.__VOKRA__.emitTo('main', 'e2e-ping', { n: 1 });
      await window.__VOKRA__.emit('e2e-ping', { n: 2 });
    });
    await waitHeard(main, 'e2e-ping', 2);
    // Frames of one connection are handled in order, so { n: 0 } would be here by now.
    assert.deepEqual(await heard(main, 'e2e-ping'), [{ n: 1 }, { n: 2 }]);
  });

  it('stops sending an event once the page unlistens', async () => {
    await main.evaluate(async () => {
      window.__late = [];
      const stop = await window.__VOKRA__.listen('e2e-late', (p) => window.__late.push(p));
      stop();
    });
    await record(main, 'e2e-marker');
    await main.evaluate(async () => {
      await window.__VOKRA__.emit('e2e-late', 1);
      await window.__VOKRA__.emit('e2e-marker', 2);
    });
    await waitHeard(main, 'e2e-marker', 1);
    assert.deepEqual(await main.evaluate(() => window.__late), []);
  });

  describe('with the overlay page open', () => {
    let overlay;
    before(async () => {
      const address = await overlayAddress(app);
      overlay = address && (await openPage(browser, address));
    });

    it('carries an emit from the overlay to main only', async () => {
      await record(main, 'e2e-card');
      await record(overlay, 'e2e-card');
      await overlay.evaluate(() => window.__VOKRA__.emitTo('main', 'e2e-card', { from: 'overlay' }));
      await waitHeard(main, 'e2e-card', 1);
      await main.evaluate(() => window.__VOKRA__.emit('e2e-card', { from: 'main' }));
      await waitHeard(overlay, 'e2e-card', 1);
      assert.deepEqual(await heard(main, 'e2e-card'), [{ from: 'overlay' }, { from: 'main' }]);
      // The targeted emit went before the broadcast, so the overlay would have it by now.
      assert.deepEqual(await heard(overlay, 'e2e-card'), [{ from: 'main' }]);
    });

    it('applies each window its own capabilities', async () => {
      assert.deepEqual(await call(overlay, 'shell:opener.open', { path: 'https://example.invalid/' }), {
        ok: false,
        error: "shell: window 'overlay' is not allowed to call 'opener.open'",
      });
      assert.deepEqual(await call(overlay, 'shell:app.getVersion'), { ok: true, value: '0.2.5' });
      assert.deepEqual(await call(overlay, 'sim:e2e'), { ok: false, error: 'sim: only the main window may drive the simulated desktop' });
    });

    it('refuses the overlay page the program commands outside its allow-list', async () => {
      for (const cmd of ['store_set', 'restart_app', 'store_delete']) {
        assert.deepEqual(await call(overlay, cmd, { key: 'theme', value: 'dark' }), {
          ok: false,
          error: `window 'overlay' is not allowed to call '${cmd}'`,
        });
      }
      assert.equal((await call(overlay, 'store_get', { key: 'theme' })).ok, true);
      assert.deepEqual(await call(main, 'shell:opener.open', { path: '/tmp' }), {
        ok: false,
        error: "shell: refused to open '/tmp': only http(s) addresses can be opened",
      });
    });
  });
});

describe('the bridge refuses what it must', () => {
  let app;
  before(async () => {
    app = await startVokra();
  });
  after(async () => {
    await app?.stop();
  });

  it("refuses another window's token used to claim a label", async () => {
    const address = await overlayAddress(app);
    const overlay = credentialsOf(address);
    const own = `http://127.0.0.1:${app.port}`;
    assert.equal((await tryUpgrade(app.port, { label: 'main', token: overlay.token, origin: own })).status, 403);
    assert.equal((await tryUpgrade(app.port, { label: 'update-notification', token: overlay.token, origin: own })).status, 403);
  });

  it('refuses a wrong token, a foreign Origin and a foreign Host', async () => {
    const main = credentialsOf(app.windows.get('main'));
    const own = `http://127.0.0.1:${app.port}`;
    const cases = [
      ['wrong token', { label: 'main', token: 'f'.repeat(32), origin: own }],
      ['no token', { label: 'main', token: '', origin: own }],
      ['unknown label', { label: 'e2e-nobody', token: main.token, origin: own }],
      ['foreign Origin', { ...main, origin: 'http://evil.example' }],
      ['Origin on another port', { ...main, origin: `http://127.0.0.1:${app.port + 1}` }],
      ['foreign Host', { ...main, origin: own, host: `evil.example:${app.port}` }],
    ];
    for (const [name, request] of cases) {
      const answer = await tryUpgrade(app.port, request);
      assert.equal(answer.status, 403, name);
    }
    // The same request with the right credentials gets through, so the refusals above are real.
    for (const origin of [own, `http://localhost:${app.port}`]) {
      const answer = await tryUpgrade(app.port, { ...main, origin });
      assert.equal(answer.status, 101, origin);
      answer.socket.close();
    }
  });

  it('answers a malformed frame without an id and keeps the connection', async () => {
    const main = credentialsOf(app.windows.get('main'));
    const { socket } = await tryUpgrade(app.port, { ...main, origin: `http://127.0.0.1:${app.port}` });
    try {
      socket.send('{"t":"invoke",');
      const refusal = await nextMessage(socket);
      assert.equal(refusal.t, 'result');
      assert.equal(refusal.id, null);
      assert.equal(refusal.ok, false);
      assert.match(refusal.error, /^Malformed bridge message: /);
      socket.send(JSON.stringify({ t: 'invoke', id: 5, cmd: 'shell:app.getName', args: {} }));
      assert.deepEqual(await nextMessage(socket), { t: 'result', id: 5, ok: true, value: 'Vokra' });
    } finally {
      socket.close();
    }
  });

  it('closes a connection whose frame is over 64 MiB with 1009, and only that one', async () => {
    const own = `http://127.0.0.1:${app.port}`;
    const main = credentialsOf(app.windows.get('main'));
    const overlayAt = await overlayAddress(app);
    const big = await tryUpgrade(app.port, { ...main, origin: own });
    // Another window's connection, open throughout.
    const other = await tryUpgrade(app.port, { ...credentialsOf(overlayAt), origin: own });
    const ask = async (socket, id) => {
      socket.send(JSON.stringify({ t: 'invoke', id, cmd: 'shell:app.getVersion', args: {} }));
      assert.deepEqual(await nextMessage(socket), { t: 'result', id, ok: true, value: '0.2.5' });
    };
    try {
      const closed = new Promise((resolve) => big.socket.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
      big.socket.send(Buffer.alloc(64 * 1024 * 1024 + 1));
      const { code, reason } = await closed;
      assert.equal(code, 1009);
      assert.ok(reason.length > 0, 'a reason text comes with the close');
      await ask(other.socket, 1);
      // The bridge itself goes on serving.
      const again = await tryUpgrade(app.port, { ...main, origin: own });
      await ask(again.socket, 2);
      again.socket.close();
    } finally {
      big.socket.terminate();
      other.socket.close();
    }
  });
});
