// A companion server started without a language model (as `make run` starts
// it) with the clean-up switch on: the run is recorded as a clean-up the
// server could not give, the overlay says so instead of announcing one, the
// diagnostics page says so, and the formatting switches are the user's again.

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
});
