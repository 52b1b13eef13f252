// Two pages holding one window's address (a duplicated tab, a second
// browser): the newer keeps the connection, the older stops reconnecting and
// says it was replaced, so they do not take it from each other for ever.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { call, launchBrowser, logText, openPage, startVokra, until } from './harness.mjs';

const CONNECTED = '[shell] bridge: window main connected';
const count = (text, needle) => text.split(needle).length - 1;

describe('a window opened twice', () => {
  it('keeps the newer page connected and tells the older one it was replaced', async () => {
    const app = await startVokra();
    const browser = await launchBrowser();
    try {
      const address = app.windows.get('main');
      const first = await openPage(browser, address);
      await until(async () => count(await logText(app), CONNECTED) >= 1, 'the first page to connect', 20_000);
      const second = await openPage(browser, address);

      await first.getByTestId('bridge-replaced').waitFor({ timeout: 20_000 });
      const connects = count(await logText(app), CONNECTED);
      assert.equal(connects, 2);
      // Nothing fights on: the log stays as it is, the newer page keeps working.
      await new Promise((resolve) => setTimeout(resolve, 2000));
      assert.equal(count(await logText(app), CONNECTED), connects);
      assert.equal(await second.getByTestId('bridge-replaced').count(), 0);
      assert.deepEqual(await call(second, 'store_set', { key: 'replacedCheck', value: 1 }), { ok: true, value: null });
      assert.match((await call(first, 'store_set', { key: 'replacedCheck', value: 2 })).error, /replaced/);
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
