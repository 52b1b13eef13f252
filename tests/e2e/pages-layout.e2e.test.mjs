// The history, voice-engine and settings pages (usage and diagnostics included) in both languages and both
// themes at the window's minimum size and at a common one: nothing spills
// out sideways and no button or label is cut. Screenshots go to
// $VOKRA_SCREENSHOTS when it is set, for a person to look at.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, pageErrors, startSimSession } from './harness.mjs';

const SIZES = [
  [800, 600],
  [1280, 800],
];
const VIEWS = [
  ['history', '#/history', '[data-testid=history-row]'],
  ['history-empty', '#/history', '[data-testid=history-page]'],
  ['voice-engine', '#/voice-engine', '[data-testid=server-address-card]'],
  ['settings-general', '#/settings', '[data-testid=mic-select]'],
  ['settings-appearance', '#/settings', '[data-testid=overlay-preview]'],
  // Sections whose cards only reflow at a wider window: the minimum size alone.
  ['settings-usage', '#/settings', '[data-testid=usage-hours]', [SIZES[0]]],
  ['settings-diagnostics', '#/settings', '[data-testid=status-ai]', [SIZES[0]]],
];

/** Elements whose text is cut or that reach past the page's right edge. */
function layoutFaults() {
  const faults = [];
  const width = document.documentElement.clientWidth;
  const name = (el) => `${el.tagName.toLowerCase()}.${el.className} "${(el.textContent || '').trim().slice(0, 40)}"`;
  for (const el of document.querySelectorAll('button, .badge, .tag, .field-label, .card-title, .page-title, label, .segmented, .history-day-label')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'auto') faults.push(`cut: ${name(el)}`);
    if (r.right > width + 1) faults.push(`past the edge: ${name(el)} (${Math.round(r.right)} > ${width})`);
  }
  if (document.documentElement.scrollWidth > width + 1) faults.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
  return faults;
}

describe('page layout in both languages and themes', () => {
  let session;
  let main;
  const ok = (cmd, args) => callOk(main, cmd, args);

  before(async () => {
    session = await startSimSession();
    main = session.main;
    await ok('store_set', { key: 'onboardingVersion', value: '0.2.5' });
  });
  after(async () => {
    await session?.stop();
  });

  it('fits at 800 × 600 and 1280 × 800', async () => {
    const shots = process.env.VOKRA_SCREENSHOTS;
    if (shots) await mkdir(shots, { recursive: true });
    const faults = [];
    for (const language of ['en', 'zh-CN']) {
      for (const theme of ['light', 'dark']) {
        await ok('store_set', { key: 'ui.language', value: language });
        await ok('store_set', { key: 'theme', value: theme });
        for (const [view, hash, ready, sizes = SIZES] of VIEWS) {
          if (view.startsWith('history') || view === 'settings-usage') {
            for (const r of await ok('history_list', { query: {} })) await ok('history_delete', { id: r.id });
          }
          if (view === 'history' || view === 'settings-usage') {
            const now = Date.now();
            const add = (record) => ok('history_add', { record: { timestamp: now, ...record } });
            await add({ id: 'empty', timestamp: now - 86_400_000, isEmpty: true, charCount: 0, failReasonCode: 'no_transcript', workMode: 'server' });
            await add({
              id: 'long', llmText: `${'A rather long dictated sentence that wraps. '.repeat(6)}\n\nSecond paragraph`, asrText: 'raw words here',
              workMode: 'cloud_api', asrProvider: 'qwen_omni_35_plus', aiProvider: 'deepseek', aiModel: 'deepseek-chat', llmMs: 420, asrMs: 900,
              durationSec: 12.3, audioFilePath: '/nowhere/a.wav', manualEditedAt: now, favorite: true,
            });
          }
          for (const [width, height] of sizes) {
            await main.setViewportSize({ width, height });
            await main.evaluate((h) => (window.location.hash = h), hash);
            await main.reload();
            await main.waitForFunction(() => window.__VOKRA__ !== undefined);
            if (view === 'settings-appearance') await main.getByTestId('section-appearance').click();
            if (view === 'settings-usage') await main.getByTestId('section-usage').click();
            if (view === 'settings-diagnostics') await main.getByTestId('section-diagnostics').click();
            await main.locator(ready).first().waitFor({ timeout: 10000 });
            if (view === 'history') {
              const row = main.locator('[data-id="long"]');
              await row.getByTestId('expand').click();
              await row.hover();
            }
            await main.waitForTimeout(300);
            for (const fault of await main.evaluate(layoutFaults)) faults.push(`${view} ${language} ${theme} ${width}x${height}: ${fault}`);
            if (shots) await main.screenshot({ path: path.join(shots, `${view}-${language}-${theme}-${width}x${height}.png`) });
          }
        }
      }
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(pageErrors(main).filter((e) => !/Failed to load resource/.test(e)), []);
  });
});
