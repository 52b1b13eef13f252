// Writes the store refuses, on the AI clean-up page of the running program:
// its database refuses every settings write as a full disk does, and each
// control shows what is stored again and says why, in either language.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, openAt, pageErrors, startSimSession, until } from './harness.mjs';

const RULE = {
  id: 'custom_1', appId: 'custom_1', name: 'Editor', builtin: false, enabled: true, promptAppend: '',
  matcher: { processNames: ['editor.exe'], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
};
const SAID = { en: "Couldn't save: database or disk is full", 'zh-CN': '保存失败：数据文件夹所在的磁盘已满' };
const TIP = { en: 'Current preset: Intent cleanup', 'zh-CN': '当前预设：意图整理' };

describe('refused writes on the AI clean-up page', () => {
  let session;
  let main;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const stored = (key) => ok('store_get', { key });
  const sql = (text) =>
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(session.app.home, '.local', 'share', 'com.vokra.app', 'vokra.db'), text], { encoding: 'utf8' });
  // What a full disk answers, for every setting and the rules' collection.
  const refuse = () =>
    sql(`CREATE TRIGGER full_settings BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
         CREATE TRIGGER full_rules BEFORE INSERT ON app_prompt_rules BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;`);
  const allow = () => sql('DROP TRIGGER IF EXISTS full_settings; DROP TRIGGER IF EXISTS full_rules;');

  before(async () => {
    session = await startSimSession();
    main = session.main;
  });
  after(async () => {
    if (session) allow();
    await session?.stop();
  });

  for (const language of ['en', 'zh-CN']) {
    it(`each control shows what is stored again and says why, in ${language}`, async () => {
      allow();
      for (const [key, value] of Object.entries({
        onboardingVersion: '0.2.5', 'ui.language': language, aiEnabled: true, contextAwareWritingEnabled: false,
        activePresetId: 'intent', appPromptRules: [RULE],
      })) await ok('store_set', { key, value });
      await openAt(main, '#/ai-instructions', '[data-rule-id=custom_1] [data-testid=rule-switch][aria-checked=true]');
      await main.locator('[data-testid=preset-row][data-preset-id=intent][aria-checked=true]').waitFor();
      refuse();
      try {
        const refusal = async (id, what) => {
          const line = main.getByTestId(id);
          await line.waitFor({ timeout: 20_000 });
          assert.equal(await line.textContent(), SAID[language], what);
        };

        await main.getByTestId('context-switch').click();
        await refusal('context-error', 'context-aware writing');
        await main.locator('[data-testid=context-switch][aria-checked=false]').waitFor();

        await main.locator('[data-testid=preset-row][data-preset-id=zh2en]').click();
        await refusal('preset-error', 'the preset');
        await main.locator('[data-testid=preset-row][data-preset-id=intent][aria-checked=true]').waitFor();
        assert.equal(await main.locator('.titlebar-switch').getAttribute('title'), TIP[language]);

        await main.locator('[data-rule-id=custom_1] [data-testid=rule-switch]').click();
        await refusal('app-rules-error', 'the rule\'s switch');
        await main.locator('[data-rule-id=custom_1] [data-testid=rule-switch][aria-checked=true]').waitFor();

        await main.getByTestId('ai-cleanup-switch').click();
        await refusal('ai-cleanup-error', 'the clean-up switch');
        await main.locator('[data-testid=ai-cleanup-switch][aria-checked=true]').waitFor();
        // The same reason beside the title bar's switch, which the page flipped.
        assert.equal(await main.getByTestId('ai-switch-error').textContent(), SAID[language]);
      } finally {
        allow();
      }
      assert.deepEqual(
        [await stored('contextAwareWritingEnabled'), await stored('activePresetId'), (await stored('appPromptRules'))[0].enabled, await stored('aiEnabled')],
        [false, 'intent', true, true],
      );
      // Once the disk has room again, the same control stores.
      await main.locator('[data-testid=preset-row][data-preset-id=zh2en]').click();
      await until(async () => (await stored('activePresetId')) === 'zh2en', 'the preset stored');
      assert.equal(await main.getByTestId('preset-error').count(), 0);
      assert.deepEqual(pageErrors(main), []);
    });
  }
});
