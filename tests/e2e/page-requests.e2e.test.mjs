// Requests the pages make to the companion server and its upload targets,
// against a peer that accepts connections and never answers: each one ends
// on its own, and its failure shows where the page shows failures.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { callOk, launchBrowser, openPage, startVokra, until } from './harness.mjs';

/** Accepts, reads whatever comes, never answers; `requests` holds each connection's first line. */
async function startSilentPeer() {
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    let head = '';
    socket.on('data', (chunk) => {
      if (!head.includes('\r\n')) {
        head += chunk.toString('latin1');
        if (head.includes('\r\n')) requests.push(head.slice(0, head.indexOf('\r\n')));
      }
    });
    socket.on('error', () => undefined);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => (sockets.forEach((s) => s.destroy()), server.close(resolve))),
  };
}

describe('page requests to a peer that never answers', () => {
  let silent;
  let app;
  let browser;
  let main;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const open = async (hash, testId) => {
    await main.evaluate((h) => (window.location.hash = h), hash);
    await main.reload();
    await main.getByTestId(testId).waitFor({ timeout: 15_000 });
  };
  const sent = (pattern) => until(() => silent.requests.some((line) => pattern.test(line)), `a request ${pattern}`, 15_000);

  before(async () => {
    silent = await startSilentPeer();
    app = await startVokra(['--platform=sim']);
    browser = await launchBrowser();
    main = await openPage(browser, app.windows.get('main'));
    const settings = { onboardingVersion: '0.2.5', 'ui.language': 'en', workMode: 'server', aiEnabled: false, backendBaseUrl: 'http://127.0.0.1:9' };
    for (const [key, value] of Object.entries(settings)) await ok('store_set', { key, value });
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await silent?.close();
  });

  it('"Save and test" keeps the new address and says it is not reachable', async () => {
    await open('#/voice-engine', 'server-address-card');
    await main.getByTestId('server-address').fill(silent.url);
    await main.getByTestId('save-address').click();
    await sent(/^GET \/healthz /);
    const notice = main.getByTestId('address-notice');
    await until(async () => /isn't reachable/.test((await notice.textContent().catch(() => '')) ?? ''), 'the failed check to show', 30_000);
    assert.match(await notice.textContent(), /^Address saved, but it isn't reachable: /);
    assert.equal(await ok('store_get', { key: 'backendBaseUrl' }), silent.url);
    assert.equal(await main.getByTestId('save-address').isDisabled(), false, 'the card is usable again');
  });

  it('"Send" of a problem report ends with its failure in the form\'s error box', async () => {
    await ok('store_set', { key: 'backendBaseUrl', value: silent.url });
    await main.clock.install();
    await open('#/diagnostics', 'diagnostics-page');
    await main.getByTestId('issue-overlay').click();
    await main.getByTestId('report-send').click();
    await sent(/^POST \/api\/diagnostics /);
    assert.match(await main.getByTestId('report-send').textContent(), /Sending/);
    // Past the upload's limit without waiting for it.
    await main.clock.fastForward('02:05');
    await main.getByTestId('report-error').waitFor({ timeout: 15_000 });
    assert.match(await main.getByTestId('report-error').textContent(), /^Upload failed: Request timed out after \d+ ms/);
    assert.equal(await main.getByTestId('report-send').isDisabled(), false);
  });

  // The browser opens at most six connections to one server, and the
  // requests before this one hold them all unanswered: the post waits in the
  // browser's queue, which is no answer either.
  it('feedback that gets no answer shows its failure in the form', async () => {
    await open('#/', 'feedback-form');
    await main.getByTestId('feedback-form').locator('textarea').fill('The overlay covers my editor sometimes.');
    await main.getByTestId('feedback-send').click();
    await until(() => main.getByTestId('feedback-send').isDisabled(), 'the form to be sending');
    // The request's time limit is armed only after the form has gathered its
    // context over the bridge, which a busy machine may not have done yet:
    // the clock is moved on until the limit has passed.
    await until(async () => {
      await main.clock.fastForward('00:20');
      return main.getByTestId('feedback-error').isVisible();
    }, 'the failure in the form', 60_000);
    assert.equal(await main.getByTestId('feedback-send').isDisabled(), false);
  });
});
