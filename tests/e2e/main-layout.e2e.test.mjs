// The main page at the sizes its real window has (its default 1120 x 768 and
// its minimum 800 x 600): the active sidebar label fits in bold, the status
// icon's tooltip stays inside the window, the keyboard diagram names the
// key a Linux user presses, and the onboarding hotkey step shows one status
// line that never moves the keyboard below it.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { callOk, startSimSession } from './harness.mjs';

const SIZES = [
  { width: 1120, height: 768 },
  { width: 800, height: 600 },
];

describe('main page layout at the real window sizes', () => {
  let session;
  let main;
  const ok = (cmd, args) => callOk(main, cmd, args);
  const open = async (hash, ready) => {
    await main.evaluate((h) => (window.location.hash = h), hash);
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await main.locator(ready).first().waitFor({ timeout: 10000 });
  };

  before(async () => {
    session = await startSimSession();
    main = session.main;
    await ok('store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await ok('store_set', { key: 'ui.language', value: 'en' });
  });
  after(async () => {
    await session?.stop();
  });

  it('every sidebar label fits when it is the active one, and the status tooltip stays inside', async () => {
    for (const size of SIZES) {
      await main.setViewportSize(size);
      await open('#/', '.nav-link');
      const paths = await main.locator('.nav-link').evaluateAll((links) => links.map((a) => a.dataset.path));
      assert.ok(paths.length >= 3, `only ${paths.length} sidebar links`);
      // The browser shows a link's address in a bubble over the footer icons.
      assert.equal(await main.locator('.sidebar a[href]').count(), 0, 'the sidebar holds links with addresses');
      for (const path of paths) {
        await open(`#${path}`, '.nav-link.active');
        const label = main.locator('.nav-link.active span');
        const fit = await label.evaluate((s) => ({ text: s.textContent, scroll: s.scrollWidth, client: s.clientWidth }));
        assert.ok(fit.scroll <= fit.client, `"${fit.text}" is cut at ${size.width}x${size.height}: ${fit.scroll} > ${fit.client}`);
      }

      const icon = main.getByTestId('status-icon');
      await icon.hover();
      const tip = await icon.evaluate((el) => {
        const after = getComputedStyle(el, '::after');
        const box = el.getBoundingClientRect();
        return {
          content: after.content,
          top: box.top - parseFloat(after.bottom) - parseFloat(after.height),
          left: box.left + parseFloat(after.left),
          right: box.left + parseFloat(after.left) + parseFloat(after.width),
        };
      });
      assert.notEqual(tip.content, 'none', 'no tooltip on hover');
      assert.ok(tip.top >= 0 && tip.left >= 0 && tip.right <= size.width, `tooltip outside the window: ${JSON.stringify(tip)}`);
    }
  });

  it('the onboarding hotkey step names the Super key and keeps one status line in place', async () => {
    await main.setViewportSize(SIZES[0]);
    await ok('store_set', { key: 'onboardingVersion', value: '' });
    await open('#/', '[data-testid=big-key], .onboarding');
    // The diagram is on the hotkey step; walk there with the step's own buttons.
    for (let i = 0; i < 6 && (await main.locator('[data-step=hotkey]').count()) === 0; i++) {
      await main.getByRole('button', { name: /next|continue/i }).first().click();
    }
    await main.locator('[data-step=hotkey]').waitFor({ timeout: 5000 });
    const keys = await main.locator('.keyboard-diagram').textContent();
    assert.match(keys, /Super/);
    assert.doesNotMatch(keys, /\bWin\b/);

    const status = main.locator('.hotkey-status');
    const keyboardTop = () => main.locator('.keyboard-diagram').evaluate((el) => el.getBoundingClientRect().top);
    const before = await keyboardTop();
    assert.ok((await status.count()) === 1);
    // Whatever the step shows, it is one line: never the confirmation and an error together.
    const lines = await status.locator('p').count();
    assert.ok(lines <= 1, `${lines} status lines`);
    assert.equal(await keyboardTop(), before);
  });
});
