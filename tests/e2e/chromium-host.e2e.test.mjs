// The main window in a Chromium the program starts itself (headless here):
// a missing browser leaves the program running headless.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { call, launchBrowser, openPage, startVokra, until } from './harness.mjs';

const HEADLESS_CHROMIUM = { VOKRA_WEBVIEW: 'chromium-headless' };

const logOf = (app) => readFile(app.logFile, 'utf8').catch(() => '');
describe('Chromium host', () => {
  it('runs headless with a clear line when the browser is missing', async () => {
    const app = await startVokra([], { ...HEADLESS_CHROMIUM, VOKRA_CHROMIUM: '/nonexistent/chromium' });
    const browser = await launchBrowser();
    try {
      const line = await until(async () => /\[chromium\] .*\n/.exec(await logOf(app)), 'the browser line', 10_000);
      assert.equal(
        line[0].replace(/^\[chromium\] /, '').trim(),
        'browser /nonexistent/chromium cannot be run: No such file or directory; the main window stays headless',
      );
      // Still serving: a browser of our own becomes the main window.
      const page = await openPage(browser, app.windows.get('main'));
      assert.equal((await call(page, 'store_get', { key: 'nothingStoredHere' })).ok, true);
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
