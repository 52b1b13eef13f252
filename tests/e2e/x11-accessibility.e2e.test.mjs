// The program's context snapshot on a real X11 desktop (Xvfb with openbox)
// with a private session bus and accessibility bus: a GTK 3 entry typed into
// through XTest is read through AT-SPI, and its password entry is not.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { callOk, launchBrowser, logText, openPage, startVokra, until } from './harness.mjs';
import { startSessionBus, startXDesktop } from './xdesktop.mjs';

const GTK_FIELDS = fileURLToPath(new URL('../platform/fixtures/gtk_fields.py', import.meta.url));

describe('the text around the caret on an X11 desktop', () => {
  let desktop;
  let bus;
  let app;
  let browser;
  let main;
  let scratch;

  before(async () => {
    desktop = await startXDesktop();
    const session = await startSessionBus();
    bus = session.bus;
    desktop.env.DBUS_SESSION_BUS_ADDRESS = session.address;
    delete desktop.env.NO_AT_BRIDGE;
    desktop.launch('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately']);
    await until(async () => (await desktop.x('xprop', ['-root', 'AT_SPI_BUS']).catch(() => '')).includes('unix:'),
      'the accessibility bus', 10_000);
    scratch = await mkdtemp(path.join(os.tmpdir(), 'vokra-x11-a11y-'));
    desktop.launch('/usr/bin/python3', [GTK_FIELDS, path.join(scratch, 'commands')]);
    await until(async () => {
      const id = await desktop.activeWindow();
      return id && (await desktop.x('xdotool', ['getwindowname', id]).catch(() => '')) === 'vokra-fields';
    }, 'the GTK window in front', 15_000);
    app = await startVokra([], { DISPLAY: desktop.display, DBUS_SESSION_BUS_ADDRESS: session.address });
    browser = await launchBrowser();
    main = await openPage(browser, app.windows.get('main'));
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await desktop?.stop();
    bus?.kill('SIGTERM');
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  const context = () => callOk(main, 'get_recording_context', { includeTextContext: true });

  it('reads the typed text, the caret and the selection of the focused GTK entry', async () => {
    // The program connects to the bus in the background, not on its way to the page.
    await until(async () => /\[x11\] accessibility bus connected/.test(await logText(app)), 'the accessibility bus connection', 10_000);
    await desktop.x('xdotool', ['type', '--delay', '30', 'dear team, thanks']);
    // Seven to the left of the end is just after "team,"; five more with
    // Shift select it.
    await desktop.x('xdotool', ['key', '--delay', '30', ...Array(7).fill('Left'), ...Array(5).fill('shift+Left')]);
    // A busy desktop reports the entry's text a piece at a time: wait for the
    // snapshot to hold all of it.
    const expected = { source: 'text_pattern2', textBefore: 'dear ', selectedText: 'team,', textAfter: ' thanks', selectionTruncated: false };
    let last;
    const { appContext, probe } = await until(async () => {
      last = await context();
      return isDeepStrictEqual(last.appContext.textContext, expected) && last;
    }, 'the selection in the snapshot', 60_000).catch((error) => {
      throw new Error(`${error.message}; the last snapshot held ${JSON.stringify(last?.appContext.textContext)}`);
    });
    assert.equal(appContext.windowTitle, 'vokra-fields');
    assert.equal(appContext.controlType, 'Edit');
    assert.equal(appContext.isPassword, false);
    assert.equal(appContext.textContextDiag.result, 'captured');
    assert.equal(probe.gate, 'uia_editable_control');
    assert.equal(probe.verdict, 'editable');
  });

  // The small windows' toolkit and the reader share one accessibility
  // library, which is not safe to drive from two threads: once it was, the
  // program wrote a GLib critical every few reads.
  it('reads the desktop beside its WebKitGTK windows without a GLib critical', async () => {
    await until(async () => /\[webkit\] the overlay and the update notification are shown with WebKitGTK/.test(await logText(app)),
      'the small windows', 30_000);
    await until(async () => /\[overlay-health\] page load finished/.test(await logText(app)), 'the overlay page loaded', 30_000);
    for (let i = 0; i < 5; i++) await context();
    assert.doesNotMatch(app.output(), /CRITICAL \*\*/);
  });

  it('reads nothing of the password entry and calls it a password field', async () => {
    await desktop.x('xdotool', ['key', 'Tab']);
    await desktop.x('xdotool', ['type', '--delay', '30', 'hunter2']);
    // A field that could not be read counts as a password too (with no
    // control type): only a snapshot that read the entry proves it.
    const { appContext } = await until(async () => {
      const got = await context();
      return got.appContext.isPassword && got.appContext.controlType !== '' && got;
    }, 'the password entry in the snapshot', 30_000);
    assert.equal(appContext.controlType, 'Edit');
    assert.equal('textContext' in appContext, false);
    assert.equal(appContext.textContextDiag.result, 'password');
  });
});
