// The real companion server behind nginx. A proxy that passes plain requests
// but not the WebSocket upgrade leaves a server that answers its health and
// can never dictate: every page, the sidebar, the badge and what a press
// shows say so alike, in both languages. A proxy that passes the upgrade
// leaves everything green, and a press records.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { holdUntilRecording, RIGHT_CTRL, startDictationSession } from './companion.mjs';
import { callOk, openAt, openOverlayPage, recordEvents, storeSettings } from './harness.mjs';
import { startProxy } from './proxy.mjs';

const WORDS = {
  en: {
    refused: "It responds, but refuses the dictation connection (WebSocket), so you can't dictate with it. If a proxy stands in front of the server, let it pass WebSocket upgrades to /ws/transcribe.",
    short: 'Dictation connection refused',
    press: 'The server refuses the dictation connection',
    saved: 'Saved',
    sep: '. ',
    connected: 'Server connected',
    green: ['Reachable', 'Provided by the server', 'Backend connected', 'Connected, with', 'Server connected'],
  },
  'zh-CN': {
    refused: '地址能连通，但拒绝了听写连接（WebSocket），暂时不能用它听写。如果服务器前面有代理，请让它转发 /ws/transcribe 的 WebSocket 升级请求。',
    short: '听写连接被拒绝',
    press: '服务器拒绝了听写连接',
    saved: '已保存',
    sep: '。',
    connected: '服务器已连接',
    green: ['可以访问', '由服务器提供', '后端已连接', '已连接，语音识别', '服务器已连接'],
  },
};

describe('a companion server behind a reverse proxy', () => {
  let session;
  let main;
  let overlay;
  let refusing;
  let passing;

  before(async () => {
    session = await startDictationSession({ onboardingVersion: '0.2.5', aiEnabled: false });
    main = session.main;
    refusing = await startProxy(session.server.port, { upgrade: false });
    passing = await startProxy(session.server.port, { upgrade: true });
    overlay = await openOverlayPage(session);
  });
  after(async () => {
    await session?.stop();
    await refusing?.stop();
    await passing?.stop();
  });

  const text = async (locator) => ((await locator.textContent()) ?? '').trim();

  /** What each page shows for `url`, the sidebar and the badge once the live socket has been judged as `short`. */
  async function whatPagesSay(url, short) {
    await storeSettings(main, { onboardingVersion: '0.2.5', backendBaseUrl: url });
    await openAt(main, '#/diagnostics', '[data-testid=status-card]');
    await main.locator('[data-testid=status-ai][data-status]').waitFor({ timeout: 20_000 });
    const item = async (id) => {
      const el = main.getByTestId(`status-${id}`);
      return [await el.getAttribute('data-status'), await text(el.locator('.status-detail'))];
    };
    const diagnostics = { server: await item('server'), asr: await item('asr') };

    await openAt(main, '#/voice-engine', '[data-testid=server-address-card]');
    // The socket tries again and again in between: the views settle on the judgement, not on an order of attempts.
    const icon = main.locator(`[data-testid=status-icon][data-tooltip$="${short}"]`);
    const badge = main.locator('[data-testid=mode-badge]', { hasText: short });
    await icon.waitFor({ timeout: 20_000 });
    await badge.waitFor({ timeout: 20_000 });
    const sidebar = await icon.getAttribute('data-tone');
    const badgeTone = await badge.getAttribute('data-tone');

    await main.getByTestId('server-address').fill(url);
    await main.getByTestId('save-address').click();
    const notice = main.getByTestId('address-notice');
    await notice.waitFor({ timeout: 20_000 });
    const voiceEngine = { tone: await notice.getAttribute('class'), text: await text(notice.locator('p').first()) };

    await storeSettings(main, { onboardingVersion: '' });
    await openAt(main, '#/', '[data-testid=onboarding]');
    const next = main.getByTestId('onboarding-next');
    for (let i = 0; i < 3; i++) await next.click();
    const health = main.locator('[data-testid=health]:not([data-health=checking])');
    await health.waitFor({ timeout: 20_000 });
    const onboarding = { state: await health.getAttribute('data-health'), text: await text(health), readOnly: (await main.locator('.try-box').getAttribute('readonly')) !== null };
    await storeSettings(main, { onboardingVersion: '0.2.5' });
    await openAt(main, '#/', '[data-testid=status-icon]');
    // A press judges as the views do: it comes once the page has its judgement again.
    await icon.waitFor({ timeout: 20_000 });
    return { diagnostics, sidebar, badge: badgeTone, voiceEngine, onboarding };
  }

  /** The overlay's error card after a push-to-talk press, pressed again until the page hears one. */
  async function errorAtPress() {
    await recordEvents(overlay, ['overlay-state']);
    const press = (down) => callOk(main, 'sim:key', { vk: RIGHT_CTRL, down });
    for (let attempt = 0; ; attempt++) {
      await press(true);
      const shown = await overlay
        .waitForFunction(() => window.__heard['overlay-state'].find((p) => p.state === 'error'), null, { timeout: 5_000 })
        .then((handle) => handle.jsonValue(), () => null);
      await press(false);
      if (shown) return shown.errorMessage;
      assert.ok(attempt < 5, 'the page never heard push-to-talk');
    }
  }

  for (const language of ['en', 'zh-CN']) {
    it(`passing plain requests but not the upgrade, nothing says it works and a press says why (${language})`, async () => {
      const words = WORDS[language];
      await storeSettings(main, { 'ui.language': language, workMode: 'server' });
      const seen = await whatPagesSay(refusing.url, words.short);
      assert.deepEqual(seen, {
        diagnostics: { server: ['error', words.refused], asr: ['error', words.short] },
        sidebar: 'destructive',
        badge: 'destructive',
        voiceEngine: { tone: 'notice warning', text: `${words.saved}${words.sep}${words.refused}` },
        onboarding: { state: 'no-socket', text: words.refused, readOnly: true },
      });
      const all = JSON.stringify(seen);
      for (const claim of words.green) assert.ok(!all.includes(claim), `"${claim}" in ${all}`);
      assert.equal(await errorAtPress(), words.press);
    });
  }

  it('passing the upgrade too, every page is green and a press records', async () => {
    await storeSettings(main, { 'ui.language': 'en', workMode: 'server' });
    const seen = await whatPagesSay(passing.url, 'Backend connected');
    assert.deepEqual(seen, {
      diagnostics: { server: ['ok', `Reachable (${passing.url})`], asr: ['ok', 'Provided by the server'] },
      sidebar: 'success',
      badge: 'success',
      voiceEngine: { tone: 'notice success', text: 'Saved. Connected. This server only does speech recognition, with AI cleanup off — you\'ll get the raw transcript, unpolished.' },
      onboarding: { state: 'ok', text: 'Server connected', readOnly: false },
    });
    await recordEvents(overlay, ['overlay-state']);
    await holdUntilRecording(session);
    await callOk(main, 'sim:key', { vk: RIGHT_CTRL, down: false });
    const states = await overlay.evaluate(() => window.__heard['overlay-state'].map((p) => p.state));
    assert.ok(!states.includes('error'), `overlay states: ${states}`);
  });
});
