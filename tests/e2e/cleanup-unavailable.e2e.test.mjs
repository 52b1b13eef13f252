// A companion server started without a language model (as `make run` starts
// it) with the clean-up switch on: the run is recorded as a clean-up the
// server could not give, the overlay says so instead of announcing one, the
// diagnostics page says so, the title bar shows the clean-up off without
// touching the stored choice, and the formatting switches are the user's again.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { pastedField, sayOnce, startDictationSession } from './companion.mjs';
import { callOk, openOverlayPage, until } from './harness.mjs';

describe('clean-up on, with a companion server that has none', () => {
  let session;
  let main;
  let overlay;
  const ok = (cmd, args) => callOk(main, cmd, args);

  before(async () => {
    session = await startDictationSession({ aiEnabled: true, 'ui.language': 'en', onboardingVersion: '0.2.5' });
    main = session.main;
    overlay = await openOverlayPage(session);
    // Every text the pill shows, however briefly.
    await overlay.evaluate(() => {
      window.__pillTexts = [];
      const note = () => {
        for (const el of document.querySelectorAll('.ov-pill-text')) {
          if (window.__pillTexts.at(-1) !== el.textContent) window.__pillTexts.push(el.textContent);
        }
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  });
  after(async () => {
    await session?.stop();
  });

  it('records the run as unavailable and the overlay says so, never "AI cleanup…"', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await sayOnce(session);
    const field = await pastedField(session, opened.hwnd);
    const record = await until(async () => (await ok('history_list', { query: {} }))[0], 'the run in history', 15_000);
    assert.equal(record.llmText, field.text);
    assert.deepEqual([record.aiSource, record.aiStatus], ['server', 'unavailable']);
    const texts = await overlay.evaluate(() => window.__pillTexts);
    assert.ok(texts.includes('Transcribing… (AI cleanup unavailable)'), `pill texts: ${JSON.stringify(texts)}`);
    assert.ok(!texts.includes('AI cleanup…'), `pill texts: ${JSON.stringify(texts)}`);
  });

  it('the diagnostics page says the clean-up is unavailable; the formatting switches can be used', async () => {
    await main.evaluate(() => (window.location.hash = '#/diagnostics'));
    const ai = main.getByTestId('status-ai');
    await until(async () => (await ai.getAttribute('data-status').catch(() => null)) === 'error', 'the clean-up item checked', 15_000);
    assert.match(await ai.textContent(), /Unavailable: this server has no AI cleanup/);

    await main.evaluate(() => (window.location.hash = '#/hotwords'));
    await main.getByRole('tab', { name: 'Text processing' }).click();
    const segment = main.getByTestId('format-autoSegment');
    await segment.waitFor({ timeout: 10_000 });
    await until(async () => !(await segment.isDisabled()), 'the formatting switch usable');
    assert.doesNotMatch(await main.getByTestId('text-formatting').textContent(), /AI handles formatting/);
  });

  it('the AI clean-up page and the AI service page say the clean-up is unavailable, not that the server does it', async () => {
    await main.evaluate(() => (window.location.hash = '#/ai-instructions'));
    const cleanup = main.getByTestId('ai-cleanup-switch');
    await until(async () => (await main.getByTestId('ai-cleanup-desc').textContent().catch(() => '')).startsWith('Unavailable:'), 'the note on the clean-up page', 15_000);
    assert.equal(await main.getByTestId('ai-cleanup-desc').textContent(), 'Unavailable: this server has no AI cleanup, so you get the raw transcript');
    assert.deepEqual([await cleanup.getAttribute('aria-checked'), await cleanup.isDisabled()], ['false', true]);
    assert.equal(await ok('store_get', { key: 'aiEnabled' }), true, 'the stored choice is left as it was');

    await main.evaluate(() => (window.location.hash = '#/ai-service'));
    await until(async () => (await main.getByTestId('server-source-desc').textContent().catch(() => '')).startsWith('This server has no AI cleanup'), 'the note on the service page', 15_000);
    assert.equal(await main.getByTestId('server-source-desc').textContent(),
      'This server has no AI cleanup, so you get the raw transcript. Turn this on to clean up with the AI service selected below.');
    assert.equal(await main.getByTestId('ai-service-desc').textContent(),
      'This server has no AI cleanup, and these services aren\'t used yet. Turn on “Use my own AI service” above to clean up with them.');
    const page = await main.getByTestId('ai-service-page').textContent();
    assert.doesNotMatch(page, /The server does the cleanup/);
  });

  it('the title-bar switch shows the clean-up off and cannot be flipped; the stored choice stays on', async () => {
    const toggle = main.getByTestId('ai-switch');
    const shown = async () => [await toggle.getAttribute('aria-checked'), await toggle.isDisabled()];
    await until(async () => (await shown())[0] === 'false', 'the switch drawn off', 15_000);
    assert.deepEqual(await shown(), ['false', true]);
    assert.equal(await main.locator('.titlebar-switch').getAttribute('title'),
      'Unavailable: this server has no AI cleanup, so you get the raw transcript');
    await toggle.click({ force: true });
    assert.equal(await ok('store_get', { key: 'aiEnabled' }), true);

    // With the user's own model doing the clean-up, the stored choice shows again.
    await main.evaluate(() => (window.location.hash = '#/ai-service'));
    const source = main.getByTestId('server-source-switch');
    await source.click();
    await until(async () => (await ok('store_get', { key: 'server.aiSource' })) === 'custom', 'the source stored');
    await until(async () => (await shown()).join() === 'true,false', 'the switch drawn on');
    await source.click();
    await until(async () => (await shown()).join() === 'false,true', 'the switch drawn off again');
    assert.equal(await ok('store_get', { key: 'aiEnabled' }), true);
  });
});
