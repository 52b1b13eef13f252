// The main page in each interface language: the language is applied, and no
// dictionary key shows through as raw text.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { call, launchBrowser, openPage, ROOT, startVokra, pageErrors } from './harness.mjs';

const KEY_LIST = readFileSync(path.join(ROOT, 'frontend', 'src', 'i18n', 'keyList.txt'), 'utf8');
const GROUPS = KEY_LIST.split('\n')
  .map((line) => /^(?:own: )?(\w+) \(\d+\):/.exec(line)?.[1])
  .filter((group) => group !== undefined);
// A dictionary key is a group prefix, a dot and more name: "nav.home", "err.server.timeout".
const RAW_KEY = new RegExp(`(?<![\\w.])(?:${GROUPS.join('|')})\\.[A-Za-z0-9_]+(?:\\.[A-Za-z0-9_]+)*`, 'g');

// Everything a user can read or hear on the page: text, titles, labels, placeholders.
function readable(page) {
  return page.evaluate(() => {
    const parts = [document.title, document.body.innerText];
    for (const element of document.querySelectorAll('[title],[aria-label],[placeholder],[alt]')) {
      for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
        const value = element.getAttribute(name);
        if (value) parts.push(value);
      }
    }
    return parts.join('\n');
  });
}

// Every route with a page, and the onboarding's first step.
const VIEWS = [
  ['#/', '[data-testid=home-page]'],
  ['#/hotwords', '[data-testid=builtin-set-ai]'],
  ['#/ai-instructions', '[data-testid=rule-card][data-rule-id=qq]'],
  ['#/ai-service', '[data-testid=ai-service-page]'],
  ['#/about', '[data-testid=about-page]'],
  ['#/diagnostics', '[data-testid=status-ai]'],
];

async function showIn(page, language, hash, ready) {
  assert.deepEqual(await call(page, 'store_set', { key: 'ui.language', value: language }), { ok: true, value: null });
  await page.evaluate((hash) => {
    window.location.hash = hash;
  }, hash);
  await page.reload();
  await page.waitForFunction(() => window.__VOKRA__ !== undefined);
  await page.locator(ready).waitFor({ timeout: 10000 });
}

describe('interface language on the main page', () => {
  let app;
  let browser;
  let page;

  before(async () => {
    // A Chinese system, so "auto" has something to follow that Chromium's own language is not.
    app = await startVokra([], { LANG: 'zh_CN.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '' });
    browser = await launchBrowser();
    page = await openPage(browser, app.windows.get('main'));
    assert.deepEqual(await call(page, 'store_set', { key: 'onboardingVersion', value: '0.2.5' }), { ok: true, value: null });
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('the key pattern catches a raw key and passes real texts', () => {
    for (const group of ['nav', 'err', 'bridge']) assert.ok(GROUPS.includes(group), `the key list names the group ${group}`);
    assert.deepEqual('Back to nav.home, see err.server.timeout or bridge.unreachableTitle'.match(RAW_KEY), ['nav.home', 'err.server.timeout', 'bridge.unreachableTitle']);
    assert.equal('v0.2.5 · vokra.exe · Hold a key, speak'.match(RAW_KEY), null);
  });

  for (const [language, lang, tagline] of [
    ['en', 'en', 'Hold a key, speak, and your words land at the cursor'],
    ['zh-CN', 'zh-CN', '按住说话，松开即写，文字直达光标处'],
    ['auto', 'zh-CN', '按住说话，松开即写，文字直达光标处'],
  ]) {
    it(`"${language}" shows the main page in ${lang} with no raw key`, async () => {
      for (const [hash, ready] of VIEWS) {
        await showIn(page, language, hash, ready);
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
        const text = await readable(page);
        if (hash === '#/about') assert.ok(text.includes(tagline), text);
        assert.deepEqual(text.match(RAW_KEY), null, text);
      }
      // The onboarding over the shell, on a first start.
      await call(page, 'store_set', { key: 'onboardingVersion', value: '' });
      await showIn(page, language, '#/', '[data-testid=onboarding]');
      assert.deepEqual((await readable(page)).match(RAW_KEY), null);
      await call(page, 'store_set', { key: 'onboardingVersion', value: '0.2.5' });
      assert.deepEqual(pageErrors(page), []);
    });
  }

  it('the overlay page follows the locale the main window sends it, and ignores one it has no dictionary for', async () => {
    const overlay = await openPage(browser, await app.waitForWindow('overlay', 10000));
    const lang = () => overlay.evaluate(() => document.documentElement.lang);
    const send = (locale) =>
      page.evaluate((locale) => window.__VOKRA__.emitTo('overlay', 'overlay-state', { state: 'hidden', locale }), locale);
    assert.equal(await lang(), 'zh-CN');
    await send('en');
    await overlay.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: 5000 });
    await send('fr');
    await send('zh-CN');
    await overlay.waitForFunction(() => document.documentElement.lang === 'zh-CN', null, { timeout: 5000 });
    // The unsupported one in between changed nothing: every payload is applied
    // in order, so once the next one shows, the unsupported one was handled.
    await overlay.evaluate(() => {
      window.__langs = [];
      new MutationObserver((records) => records.forEach((r) => window.__langs.push(r.oldValue))).observe(
        document.documentElement, { attributes: true, attributeFilter: ['lang'], attributeOldValue: true });
    });
    await send('fr');
    await send('en');
    await overlay.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: 20_000 });
    const held = await overlay.evaluate(() => window.__langs);
    assert.ok(held.every((l) => l === 'zh-CN'), `the overlay went through ${JSON.stringify(held)} to en`);
    assert.deepEqual(overlay.errors, []);
    await overlay.close();
  });

  it('the native layer names the system language from the locale', async () => {
    assert.deepEqual(await call(page, 'get_system_ui_language'), { ok: true, value: 'zh-CN' });
  });
});
