// The main window in a Chromium the program starts itself (headless here):
// the page comes from the bridge and connects to it, a renderer killed for
// real is reloaded by the program's own rule (three times in five minutes),
// no browser process outlives the program, and a missing browser leaves the
// program running headless.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { call, launchBrowser, logText, openPage, processGroup, startVokra, until } from './harness.mjs';

const HEADLESS_CHROMIUM = { VOKRA_WEBVIEW: 'chromium-headless' };

const count = (text, needle) => text.split(needle).length - 1;
const CONNECTED = '[shell] bridge: window main connected';
const DECISION = /\[main-webview\] renderer process exited; reload=\w+/g;

const decisions = (log) => log.match(DECISION) ?? [];

/** The log after the `n`th reload decision. */
function sinceDecision(log, n) {
  const found = [...log.matchAll(DECISION)];
  return log.slice(found[n - 1].index + found[n - 1][0].length);
}

/** Live processes of process group `group` whose command line holds `marker`. */
const groupMembers = (group, marker = '') =>
  processGroup(group)
    .filter((p) => p.cmdline.includes(marker))
    .map((p) => p.pid);

const STARTED = /\[chromium\] started \S+ \(pid (\d+)\)/g;

/**
 * The process id of the browser the program runs now (it leads its own
 * group). The start-up watchdog may rebuild the window with a new browser
 * when a reload is slow to connect, so it is the last one started.
 */
async function browserPid(app) {
  const found = await until(async () => [...(await logText(app)).matchAll(STARTED)].at(-1), 'the browser to start', 30_000);
  return Number(found[1]);
}

describe('Chromium host', () => {
  it('loads the main page, reloads it after each killed renderer up to the limit, and leaves no browser behind', async () => {
    const app = await startVokra([], HEADLESS_CHROMIUM);
    const browsers = new Set();
    try {
      browsers.add(await browserPid(app));
      await until(async () => count(await logText(app), CONNECTED) >= 1, 'the main page to connect', 60_000);

      // Three exits within five minutes are reloaded, the fourth is not.
      for (let exit = 1; exit <= 4; exit++) {
        // The crash is of a page that has been running a moment. A renderer
        // killed in the instant its page connects can die before a loaded
        // browser has taken in the page's commit; Chromium then reports no
        // crash at all (seen under load), which is not what this test is about.
        await new Promise((resolve) => setTimeout(resolve, 1500));
        const renderers = await until(
          async () => {
            const pid = await browserPid(app);
            browsers.add(pid);
            const found = groupMembers(pid, '--type=renderer');
            return found.length > 0 && found;
          },
          `a renderer process under the browser before exit ${exit}`,
          30_000,
        ).catch(async (e) => assert.fail(`${e.message}; the log:\n${await logText(app)}`));
        for (const r of renderers) process.kill(r, 'SIGKILL');
        const decision = await until(
          async () => decisions(await logText(app))[exit - 1],
          `the decision on exit ${exit}`,
          30_000,
        );
        assert.equal(decision, `[main-webview] renderer process exited; reload=${exit < 4}`);
        // Only a connection logged after this decision is the reloaded page's.
        if (exit < 4) {
          await until(async () => count(sinceDecision(await logText(app), exit), CONNECTED) >= 1,
            `the page to connect again after exit ${exit}`, 45_000);
        }
      }
      // Given the time a reload took above, a page that came back would have by now.
      await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.equal(count(sinceDecision(await logText(app), 4), CONNECTED), 0, 'the page came back after the exit that was not reloaded');
    } finally {
      await app.stop();
    }
    await until(() => [...browsers].every((pid) => groupMembers(pid).length === 0), 'every browser process to end with the program', 5_000);
  });

  it('runs headless with a clear line when the browser is missing, tells the user to restart, and still serves', async () => {
    const app = await startVokra([], { ...HEADLESS_CHROMIUM, VOKRA_CHROMIUM: '/nonexistent/chromium' });
    const browser = await launchBrowser();
    try {
      const line = await until(async () => /\[chromium\] .*\n/.exec(await logText(app)), 'the browser line', 10_000);
      assert.equal(
        line[0].replace(/^\[chromium\] /, '').trim(),
        'browser /nonexistent/chromium cannot be run: No such file or directory (os error 2); the main window stays headless',
      );
      // A browser that cannot run never answers: the watchdog makes the
      // window once more (a new address) and then tells the user to restart.
      await until(async () => /\[shell\] message box: Vokra: Vokra's main window failed to start/.test(await logText(app)),
        'the restart message', 30_000);
      // Still serving: a browser of our own becomes the main window.
      const page = await openPage(browser, app.windows.get('main'));
      assert.equal((await call(page, 'store_get', { key: 'nothingStoredHere' })).ok, true);
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
