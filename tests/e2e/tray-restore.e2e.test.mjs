// The clean-up switch written from the tray and from the title bar while a
// restore holds the store: the real program on the simulated desktop with
// its tray on a session bus of its own, the page in headless Chromium. The
// tray's click is made first, over the bus as a panel makes it, then the
// title bar's switch is flipped off and on; all three wait for the restore.
// Once it ends they land in that order, and the page, the store and the
// tray's menu agree on the last of them.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { call, callOk, logText, openAt, recordEvents, heard, startSimSession, until } from './harness.mjs';
import { startSessionBus } from './xdesktop.mjs';
import { crc32, zipBytes } from './zipForge.mjs';

// Enough that the import outlasts a click over the bus and two on the page;
// each as short as a record can be, so the restore fits a small temporary folder.
const RECORDS = 400_000;

function largeBackup(file) {
  const history = Array.from({ length: RECORDS }, (_, i) => ({
    id: `restored-${i}`, timestamp: 1_700_000_000_000 + i,
  }));
  const doc = Buffer.from(JSON.stringify({ kind: 'full', formatVersion: 1, appSettings: { e2eMarker: 'restored' }, history }));
  writeFileSync(file, zipBytes([{ name: 'backup.json', deflated: zlib.deflateRawSync(doc), size: doc.length, crc: crc32(doc) }]));
}

const sizeOf = (file) => {
  try {
    return statSync(file).size;
  } catch {
    return 0;
  }
};

describe('the clean-up switch from the tray and the page during a restore', () => {
  let bus;
  let session;
  let main;
  let gdbus;

  before(async () => {
    const started = await startSessionBus();
    bus = started.bus;
    session = await startSimSession({ env: { DBUS_SESSION_BUS_ADDRESS: started.address } });
    main = session.main;
    gdbus = (args) => promisify(execFile)('gdbus', args, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: started.address } }).then((r) => r.stdout);
    await callOk(main, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await callOk(main, 'store_set', { key: 'ui.language', value: 'en' });
    await callOk(main, 'store_set', { key: 'aiEnabled', value: true });
  });
  after(async () => {
    await session?.stop();
    bus?.kill('SIGTERM');
  });

  it('ends with what the last click chose, in the page, the store, the event and the tray', async () => {
    const item = (await until(async () => /\[tray\] StatusNotifierItem (\S+) on the session bus/.exec(await logText(session.app)),
      'the tray item on the bus'))[1];
    const menu = (method, ...args) => gdbus(['call', '--session', '--dest', item, '--object-path', '/MenuBar', '--method', method, '--', ...args]);
    const aiItem = async () => /\((\d+), \{[^}]*'label': <'(AI cleanup \([^)]*\))'>[^}]*\}/.exec(await menu('com.canonical.dbusmenu.GetLayout', '0', '-1', '[]'));
    const [, aiId, before] = await aiItem();
    assert.equal(before, 'AI cleanup (on)');

    await openAt(main, '#/', '[data-testid=ai-switch][aria-checked=true]');
    await recordEvents(main, ['ai-cleanup-changed']);
    const aiSwitch = main.getByTestId('ai-switch');

    // The import writes its records into the write-ahead log as it goes:
    // once the log has grown by megabytes, the restore holds the store.
    const archive = path.join(session.app.home, 'large.zip');
    largeBackup(archive);
    const wal = path.join(path.dirname(path.dirname(session.app.logFile)), 'vokra.db-wal');
    const grown = sizeOf(wal) + (4 << 20);
    const state = { ended: false };
    const restore = call(main, 'import_full', { inPath: archive }).then((r) => {
      state.ended = true;
      return r;
    });
    await until(() => state.ended || sizeOf(wal) > grown, 'the restore to write its import', 120_000);
    // A refusal (no room, say) is the program's answer, not a fast restore.
    if (state.ended) assert.fail(`the restore ended before the clicks: ${JSON.stringify(await restore)}`);

    await menu('com.canonical.dbusmenu.Event', aiId, 'clicked', '<0>', '0');
    await until(async () => (await callOk(main, 'store_get', { key: 'aiEnabled' })) === false, 'the tray\'s click read as made');
    await aiSwitch.click();
    await main.locator('[data-testid=ai-switch][aria-checked=false]').waitFor();
    await aiSwitch.click();
    await main.locator('[data-testid=ai-switch][aria-checked=true]').waitFor();
    assert.equal(state.ended, false, 'the restore ended before the page\'s clicks were queued behind it; it needs more records');
    assert.deepEqual(await heard(main, 'ai-cleanup-changed'), [], 'told before anything was stored');

    const restored = await restore;
    assert.equal(restored.ok, true, JSON.stringify(restored));
    // Told once, when the last of the three writes has landed: what is stored then.
    await main.waitForFunction(() => window.__heard['ai-cleanup-changed'].length > 0, null, { timeout: 60_000 });
    assert.deepEqual(await heard(main, 'ai-cleanup-changed'), [{ enabled: true }]);
    assert.equal(await callOk(main, 'store_get', { key: 'aiEnabled' }), true);
    assert.equal(await aiSwitch.getAttribute('aria-checked'), 'true');
    assert.equal(await main.getByTestId('ai-switch-error').count(), 0);
    await until(async () => (await aiItem())[2] === 'AI cleanup (on)', 'the tray\'s menu to show what is stored');
    assert.match(await logText(session.app), /\[tray-menu\] AI cleanup toggled to false/);
  });
});
