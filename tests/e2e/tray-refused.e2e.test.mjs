// The tray's clean-up item clicked when the switch cannot follow: the store
// refuses the write as a full disk does, or the item says the clean-up is
// unavailable. The real program on the simulated desktop with its tray on a
// session bus of its own, clicked over the bus as a panel clicks it: the
// stored switch stays, the tray shows it, and the user is told why on the
// overlay and beside the title bar's switch, in either language.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { callOk, logText, openAt, openOverlayPage, startSimSession, until } from './harness.mjs';
import { startSessionBus } from './xdesktop.mjs';

const WORDS = {
  en: {
    refused: "AI cleanup was left as it was; couldn't save: database or disk is full",
    beside: "Couldn't save: database or disk is full",
    unavailable: 'AI cleanup is unavailable right now; the switch was left as it was',
    on: 'AI cleanup (on)',
    unavailableItem: 'AI cleanup (unavailable)',
  },
  'zh-CN': {
    refused: 'AI 整理的开关没有改动，保存失败：数据文件夹所在的磁盘已满',
    beside: '保存失败：数据文件夹所在的磁盘已满',
    unavailable: 'AI 整理现在不可用，开关没有改动',
    on: 'AI 整理（已开启）',
    unavailableItem: 'AI 整理（不可用）',
  },
};

describe('a tray click the clean-up switch does not follow', () => {
  let bus;
  let session;
  let main;
  let overlay;
  let gdbus;
  const sql = (text) =>
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(session.app.home, '.local', 'share', 'com.vokra.app', 'vokra.db'), text], { encoding: 'utf8' });
  const refuse = () => sql("CREATE TRIGGER full_settings BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  const allow = () => sql('DROP TRIGGER IF EXISTS full_settings;');

  before(async () => {
    const started = await startSessionBus();
    bus = started.bus;
    session = await startSimSession({ env: { DBUS_SESSION_BUS_ADDRESS: started.address } });
    main = session.main;
    overlay = await openOverlayPage(session);
    gdbus = (args) => promisify(execFile)('gdbus', args, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: started.address } }).then((r) => r.stdout);
  });
  after(async () => {
    if (session) allow();
    await session?.stop();
    bus?.kill('SIGTERM');
  });

  for (const language of ['en', 'zh-CN']) {
    it(`keeps the stored switch and says why, in ${language}`, async () => {
      const said = WORDS[language];
      allow();
      for (const [key, value] of Object.entries({ onboardingVersion: '0.2.5', 'ui.language': language, aiEnabled: true })) {
        await callOk(main, 'store_set', { key, value });
      }
      await callOk(main, 'refresh_native_menus', {});
      const item = (await until(async () => /\[tray\] StatusNotifierItem (\S+) on the session bus/.exec(await logText(session.app)),
        'the tray item on the bus'))[1];
      const menu = (method, ...args) => gdbus(['call', '--session', '--dest', item, '--object-path', '/MenuBar', '--method', method, '--', ...args]);
      const aiItem = async () => /\((\d+), \{[^}]*'label': <'(AI [^']*)'>[^}]*\}/.exec(await menu('com.canonical.dbusmenu.GetLayout', '0', '-1', '[]'));
      const click = async () => menu('com.canonical.dbusmenu.Event', (await aiItem())[1], 'clicked', '<0>', '0');
      const overlayShows = (text) => overlay.waitForFunction((text) => document.body.innerText.includes(text), text, { timeout: 20_000 });
      await openAt(main, '#/', '[data-testid=ai-switch][aria-checked=true]');
      await until(async () => (await aiItem())?.[2] === said.on, 'the tray item in the language');

      // The store refuses the write.
      refuse();
      await click();
      await overlayShows(said.refused);
      const beside = main.getByTestId('ai-switch-error');
      await beside.waitFor();
      assert.equal(await beside.textContent(), said.beside);
      assert.equal(await main.getByTestId('ai-switch').getAttribute('aria-checked'), 'true');
      allow();
      assert.equal(await callOk(main, 'store_get', { key: 'aiEnabled' }), true);
      await until(async () => (await aiItem())[2] === said.on, 'the tray to show what is stored');

      // The item says the clean-up cannot run: a click changes nothing.
      await callOk(main, 'set_tray_ai_unavailable', { unavailable: true });
      await until(async () => (await aiItem())[2] === said.unavailableItem, 'the item to say the clean-up is unavailable');
      await click();
      await overlayShows(said.unavailable);
      assert.equal(await callOk(main, 'store_get', { key: 'aiEnabled' }), true);
      assert.equal(await main.getByTestId('ai-switch').getAttribute('aria-checked'), 'true');
      await callOk(main, 'set_tray_ai_unavailable', { unavailable: false });
    });
  }
});
