// The hotwords, AI providers and AI clean-up pages against the running
// program with its real settings store, on the simulated desktop; the
// connection test reaches a fake OpenAI-compatible server on 127.0.0.1.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startFakeModelServer } from './fakeModel.mjs';
import { callOk, pageErrors, startSimSession, until } from './harness.mjs';

const VK = { LCONTROL: 162, LMENU: 164, DIGIT1: 0x31 };

describe('clean-up pages on the running program', () => {
  let session;
  let main;
  let model;

  const ok = (cmd, args) => callOk(main, cmd, args);
  const stored = (key) => ok('store_get', { key });
  const open = async (hash, ready) => {
    await main.evaluate((h) => (window.location.hash = h), hash);
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await main.locator(ready).waitFor({ timeout: 10000 });
  };

  before(async () => {
    session = await startSimSession();
    main = session.main;
    model = await startFakeModelServer();
    await ok('store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await ok('store_set', { key: 'ui.language', value: 'en' });
  });
  after(async () => {
    await session?.stop();
    await model?.close();
  });

  it('hotwords: a category name used already (ignoring case) is refused; a reset arms and confirms within 3 s', async () => {
    await open('#/hotwords', '[data-testid=builtin-set-ai]');
    const input = main.getByTestId('new-category');
    for (const name of ['Work', 'work']) {
      await input.fill(name);
      await input.press('Enter');
      await until(async () => (await input.inputValue()) === '', 'the input to clear');
    }
    await until(async () => (await stored('customHotwordThemes'))?.length === 1, 'one stored category');
    assert.equal((await stored('customHotwordThemes'))[0].name, 'Work');
    assert.equal(await main.locator('[data-testid^=category-]').count(), 1);

    const card = main.getByTestId('builtin-set-ai');
    const reset = main.getByTestId('reset-builtin');
    assert.equal(await reset.isDisabled(), true, 'no reset while the set is the built-in list');
    await card.locator('[data-word="Codex"] button').click();
    await until(async () => !(await stored('builtinSetWords')).ai.includes('Codex'), 'Codex to leave the stored set');

    const armed = Date.now();
    await reset.click();
    await until(() => reset.textContent().then((t) => t.includes('Click again')), 'the reset to arm');
    // A busy machine runs the page's timer late, never early.
    await until(async () => (await reset.textContent()) === '', 'the arming to lapse', 20_000);
    assert.ok(Date.now() - armed >= 3000, `the arming lapsed after ${Date.now() - armed} ms, not 3 s`);
    await reset.click();
    await reset.click();
    await until(async () => (await stored('builtinSetWords')).ai.includes('Codex'), 'the built-in list back in the store');
    assert.deepEqual((await stored('builtinSetExtraWords')).ai, []);

    // Without a display the save dialog answers no path: the export is cancelled, and says so.
    await main.getByRole('button', { name: 'Export data' }).click();
    await until(() => main.getByTestId('export-line').textContent().then((t) => t === 'Export canceled.', () => false), 'the export line');
    assert.deepEqual(pageErrors(main), []);
  });

  it('text replacements reorder by a handle dragged onto another row, or by its arrow keys', async () => {
    const rule = (id) => ({ id, from: id, to: id.toUpperCase(), enabled: true });
    await ok('store_set', { key: 'textReplacements', value: ['a', 'b', 'c'].map(rule) });
    await open('#/hotwords', '[data-testid=hotwords-page]');
    await main.getByRole('tab', { name: 'Text processing' }).click();
    const rows = main.getByTestId('replacement-rule');
    const handles = rows.getByRole('button', { name: 'Drag to reorder' });
    const order = async () => (await stored('textReplacements')).map((r) => r.id).join('');
    await rows.nth(2).waitFor({ timeout: 5000 });

    await handles.nth(0).press('ArrowUp');
    await handles.nth(0).press('ArrowDown');
    await until(async () => (await order()) === 'bac', 'the first rule one down');
    await handles.nth(2).dragTo(rows.nth(0));
    await until(async () => (await order()) === 'cba', 'the last rule dragged to the top');
    await handles.nth(2).press('ArrowDown');
    assert.deepEqual(await rows.allTextContents().then((texts) => texts.map((t) => t[0])), ['c', 'b', 'a']);
    assert.equal(await order(), 'cba', 'no move past either end');
    assert.deepEqual(pageErrors(main), []);
  });

  it('AI providers: three model chips become three cards; "Test all" reaches the model server; deleting the active card', async () => {
    await open('#/ai-service', '[data-testid=ai-service-page]');
    await main.getByTestId('new-profile').click();
    const editor = main.getByTestId('profile-editor');
    await editor.locator('#ai-provider').selectOption('openai_compat');
    await editor.locator('#ai-url').fill(model.url);
    await editor.locator('#ai-key').fill('sk-local');
    const chips = editor.locator('[data-testid=model-chips] .word-chip');
    // The provider's default model comes as a chip; this endpoint serves others.
    assert.deepEqual(await chips.allTextContents(), ['gpt-4o-mini']);
    await editor.getByRole('button', { name: 'Remove gpt-4o-mini' }).click();
    for (const name of ['m1', 'm2']) {
      await editor.locator('#ai-model').fill(name);
      await editor.locator('#ai-model').press('Enter');
    }
    // A name left in the input counts as a chip.
    await editor.locator('#ai-model').fill('m3');
    assert.deepEqual(await chips.allTextContents(), ['m1', 'm2']);
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await editor.waitFor({ state: 'detached', timeout: 5000 });

    const profiles = await stored('cloudAi.profiles');
    assert.deepEqual(profiles.map((p) => [p.provider, p.apiUrl, p.apiKey, p.model]), [
      ['openai_compat', model.url, 'sk-local', 'm1'],
      ['openai_compat', model.url, 'sk-local', 'm2'],
      ['openai_compat', model.url, 'sk-local', 'm3'],
    ]);
    assert.equal(new Set(profiles.map((p) => p.id)).size, 3);
    assert.equal(await stored('cloudAi.activeProfileId'), profiles[0].id);
    assert.equal(await stored('cloudAi.model'), 'm1');

    await main.getByTestId('test-all').click();
    const message = main.getByTestId('ai-message');
    await until(() => message.textContent().then((t) => t.startsWith('Testing done')), 'the tests to finish', 15000);
    assert.match(await message.textContent(), /^Testing done: 3 working\./);
    assert.deepEqual(model.requests.map((r) => r.body?.model).sort(), ['m1', 'm2', 'm3']);
    assert.ok(model.requests.every((r) => r.path === '/v1/chat/completions' && r.authorization === 'Bearer sk-local'));
    const tested = await stored('cloudAi.profiles');
    assert.ok(tested.every((p) => p.check?.ok === true && Number.isFinite(p.check.latencyMs)), JSON.stringify(tested));

    const active = main.locator(`[data-profile-id="${profiles[0].id}"]`);
    await active.hover();
    await active.getByRole('button', { name: /^Delete / }).click();
    await main.getByTestId('confirm-delete').click();
    await until(async () => (await stored('cloudAi.profiles')).length === 2, 'the card to go');
    // The list, the active id and the four mirrors are separate settings, written one after another.
    await until(async () => (await stored('cloudAi.model')) === 'm2', 'the next card mirrored for the clean-up');
    assert.equal(await stored('cloudAi.activeProfileId'), profiles[1].id);
    await until(async () => (await main.locator('[data-testid=profile-card][aria-checked=true]').getAttribute('data-profile-id')) === profiles[1].id, 'the next card to be in use');

    // One card saved keeps the editor open: the typed name is now its chip, and the input is empty again.
    await main.getByTestId('new-profile').click();
    await editor.locator('#ai-provider').selectOption('openai_compat');
    await editor.locator('#ai-url').fill(model.url);
    await editor.locator('#ai-key').fill('sk-local');
    await editor.getByRole('button', { name: 'Remove gpt-4o-mini' }).click();
    await editor.locator('#ai-model').fill('m4');
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await until(async () => (await stored('cloudAi.profiles')).length === 3, 'the fourth model stored');
    await until(async () => (await chips.allTextContents()).join() === 'm4', 'the saved model as the chip');
    assert.equal(await editor.locator('#ai-model').inputValue(), '');
    await editor.getByRole('button', { name: 'Close' }).click();
    await editor.waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(pageErrors(main), []);
  });

  it('AI providers in server mode: the cards show as unused until the switch moves clean-up to them', async () => {
    await open('#/ai-service', '[data-testid=server-source]');
    const badge = main.getByTestId('inactive-badge');
    const serverSwitch = main.getByTestId('server-source-switch');
    // The chosen card is marked "In use" only while the cards are.
    const mark = main.locator('[data-testid=profile-card][aria-checked=true] [data-testid=in-use-mark]');
    await badge.waitFor({ timeout: 5000 });
    assert.equal(await mark.count(), 0);
    assert.equal(await serverSwitch.getAttribute('aria-checked'), 'false');
    await serverSwitch.click();
    await until(async () => (await stored('server.aiSource')) === 'custom', 'the own service stored as the source');
    await badge.waitFor({ state: 'detached', timeout: 5000 });
    await mark.waitFor({ timeout: 5000 });
    await serverSwitch.click();
    await until(async () => (await stored('server.aiSource')) === 'managed', 'the server stored as the source again');
    await badge.waitFor({ timeout: 5000 });
    assert.equal(await mark.count(), 0);
    assert.deepEqual(pageErrors(main), []);
  });

  it('AI clean-up: the minimum length is rounded and capped as it is stored', async () => {
    await open('#/ai-instructions', '[data-testid=ai-cleanup-card]');
    const field = main.getByTestId('min-duration');
    for (const [typed, kept] of [['12.6', 13], ['400', 300], ['', 0]]) {
      await field.fill(typed);
      await until(async () => (await stored('aiMinDurationSec')) === kept, `${typed || 'an empty field'} stored as ${kept}`);
      if (typed !== '') assert.equal(await field.inputValue(), String(kept));
    }
  });

  it('AI clean-up: with clean-up off its dependent controls are disabled and shown off, and come back as stored', async () => {
    await ok('store_set', { key: 'injectHotwordsToPrompt', value: true });
    await ok('store_set', { key: 'aiMinDurationSec', value: 7 });
    await open('#/ai-instructions', '[data-testid=ai-cleanup-card]');
    const inject = main.getByTestId('hotword-inject-switch');
    const context = main.getByTestId('context-switch');
    const field = main.getByTestId('min-duration');
    const shown = async () => [await inject.getAttribute('aria-checked'), await inject.isDisabled(), await context.isDisabled(), await field.isDisabled(), await field.inputValue()];
    await until(async () => (await shown()).join() === 'true,false,false,false,7', 'the stored values');
    await main.getByTestId('ai-cleanup-switch').click();
    await until(async () => (await stored('aiEnabled')) === false, 'clean-up off in the store');
    assert.deepEqual(await shown(), ['false', true, true, true, '']);
    await main.getByTestId('ai-cleanup-switch').click();
    await until(async () => (await shown()).join() === 'true,false,false,false,7', 'the stored values again');
    assert.equal(await stored('injectHotwordsToPrompt'), true);
  });

  it('AI clean-up: detecting the application refuses this program itself', async () => {
    await ok('sim:set_foreground', { app: 'Vokra.exe', title: 'Vokra' });
    await main.getByTestId('new-rule').click();
    await main.getByTestId('detect-app').click();
    const hint = main.getByTestId('detect-hint');
    await until(async () => (await hint.getAttribute('data-detect')) === 'self', 'the detection to finish', 9000);
    assert.match(await hint.textContent(), /Vokra itself/);
    assert.equal(await main.locator('#rule-process').inputValue(), '');
  });

  it('AI clean-up: a preset key taken from another preset is stored once and works as a global shortcut', async () => {
    await ok('store_set', { key: 'presetShortcuts', value: { faithful: 'CommandOrControl+Alt+1' } });
    await ok('shortcuts_changed', {});
    await open('#/ai-instructions', '[data-testid=presets-card]');
    await main.evaluate(async () => {
      window.__switches = [];
      await window.__VOKRA__.listen('switch-preset', (payload) => window.__switches.push(payload));
    });
    await main.locator('[data-preset-id=casual] [data-testid=edit-preset]').click();
    const editor = main.getByTestId('preset-editor');
    await editor.getByTestId('shortcut-box').click();
    await main.keyboard.down('Control');
    await main.keyboard.down('Alt');
    await main.keyboard.down('Digit1');
    await main.keyboard.up('Digit1');
    await main.keyboard.up('Alt');
    await main.keyboard.up('Control');
    await until(() => editor.getByTestId('shortcut-box').textContent().then((t) => t.includes('Ctrl') && t.includes('1')), 'the recorded combination');
    await editor.getByTestId('save-preset').click();
    await editor.waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(await stored('presetShortcuts'), { casual: 'CommandOrControl+Alt+1' });

    for (const vk of [VK.LCONTROL, VK.LMENU, VK.DIGIT1]) await ok('sim:key', { vk, down: true });
    for (const vk of [VK.DIGIT1, VK.LMENU, VK.LCONTROL]) await ok('sim:key', { vk, down: false });
    await main.waitForFunction(() => window.__switches.length > 0, null, { timeout: 5000 });
    assert.deepEqual(await main.evaluate(() => window.__switches), [{ presetId: 'casual' }]);
    await until(async () => (await stored('activePresetId')) === 'casual', 'the switched preset to be stored');
    assert.deepEqual(pageErrors(main), []);
  });
});
