// One companion address, every page that judges it: the diagnostics status,
// the voice-engine page's notice, the onboarding's try step and the
// sidebar's icon say the same about a web page, JSON without the health
// flags, a server whose recogniser is not ready, and a server that freezes
// after it was connected.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startAddress } from './fakeAddress.mjs';
import { openAt, startSimSession, storeSettings, until } from './harness.mjs';

const SENTENCES = {
  en: {
    notVokra: "It responds, but there's no Vokra service at that address, so you can't dictate with it. Check the server address on the Voice engine page.",
    asrNotReady: "It responds, but speech recognition isn't ready on that server, so you can't dictate with it yet. Check whether the ASR model loaded on the server.",
    notConnected: 'Backend not connected',
    noVokraNotice: /^Address saved, but the connection check failed: That address responds, but there's no Vokra service on it\./,
    connected: 'Server connected',
    reachable: 'Reachable',
    fromServer: 'Provided by the server',
  },
  'zh-CN': {
    notVokra: '地址能连通，但上面没有 Vokra 服务，暂时不能用它听写。请到“语音引擎”页检查服务器地址。',
    asrNotReady: '地址能连通，但服务器上的语音识别还没就绪，暂时不能用它听写。请检查服务器上的 ASR 模型是否加载成功。',
    notConnected: '后端未连接',
    noVokraNotice: /^地址已保存，但连接检测未通过：地址能连通，但上面没有 Vokra 服务。/,
    connected: '服务器已连接',
    reachable: '可以访问',
    fromServer: '由服务器提供',
  },
};

describe('every page judges the companion address alike', () => {
  let session;
  let main;
  let address;

  before(async () => {
    address = await startAddress();
    session = await startSimSession();
    main = session.main;
  });
  after(async () => {
    await session?.stop();
    await address?.close();
  });

  const store = (settings) => storeSettings(main, settings);
  const open = (hash, ready) => openAt(main, hash, ready);
  const text = async (locator) => ((await locator.textContent()) ?? '').trim();

  /** What each page shows for the address in force. */
  async function whatPagesSay() {
    await store({ onboardingVersion: '0.2.5' });
    await open('#/diagnostics', '[data-testid=status-card]');
    await until(async () => (await main.getByTestId('status-ai').count()) > 0, 'the status check', 20_000);
    const item = async (id) => {
      const el = main.getByTestId(`status-${id}`);
      return [await el.getAttribute('data-status'), await text(el.locator('.status-detail'))];
    };
    const diagnostics = { server: await item('server'), asr: await item('asr'), ai: await item('ai') };
    const icon = main.getByTestId('status-icon');
    // The socket tries, fails and tries again: wait for a settled tone, not an order of them.
    await main.locator('[data-testid=status-icon]:not(.pulsing)').waitFor({ timeout: 20_000 });
    const sidebar = { tone: await icon.getAttribute('data-tone'), tooltip: await icon.getAttribute('data-tooltip') };

    await open('#/voice-engine', '[data-testid=server-address-card]');
    await main.getByTestId('server-address').fill(address.url);
    await main.getByTestId('save-address').click();
    const notice = main.getByTestId('address-notice');
    await notice.waitFor({ timeout: 20_000 });
    const voiceEngine = { tone: await notice.getAttribute('class'), text: await text(notice.locator('p').first()) };

    await store({ onboardingVersion: '' });
    await open('#/', '[data-testid=onboarding]');
    const next = main.getByTestId('onboarding-next');
    for (let i = 0; i < 3; i++) await next.click();
    const health = main.locator('[data-testid=health]:not([data-health=checking])');
    await health.waitFor({ timeout: 20_000 });
    const onboarding = { state: await health.getAttribute('data-health'), text: await text(health), readOnly: (await main.locator('.try-box').getAttribute('readonly')) !== null };
    await store({ onboardingVersion: '0.2.5' });
    return { diagnostics, sidebar, voiceEngine, onboarding };
  }

  it('a web page or JSON without the flags is no Vokra service on any page, in both languages', async () => {
    const answers = [
      ['en', ['text/html', '<!doctype html><title>Router</title><p>Welcome</p>']],
      ['zh-CN', ['text/html', '<!doctype html><title>Router</title><p>Welcome</p>']],
      ['en', ['application/json', '{"status":"ok"}']],
      // A plain file server has no /healthz at all.
      ['en', ['text/html', '<!DOCTYPE HTML><title>Error response</title><p>Error code: 404</p>', 404]],
      // ... and, like python3 -m http.server, sends no CORS headers either.
      ['en', ['text/html', '<!DOCTYPE HTML><title>Error response</title><p>Error code: 404</p>', 404, 'no-cors']],
    ];
    for (const [language, answer] of answers) {
      const words = SENTENCES[language];
      address.state.answer = answer;
      await store({ 'ui.language': language, workMode: 'server', aiEnabled: true, backendBaseUrl: address.url });
      const seen = await whatPagesSay();
      const what = `${language} ${answer[1]}`;
      assert.deepEqual(seen.diagnostics, {
        server: ['error', words.notVokra],
        asr: ['error', words.notConnected],
        ai: ['error', words.notConnected],
      }, what);
      assert.deepEqual(seen.onboarding, { state: 'not-vokra', text: words.notVokra, readOnly: true }, what);
      assert.equal(seen.voiceEngine.tone, 'notice error', what);
      assert.match(seen.voiceEngine.text, words.noVokraNotice, what);
      assert.notEqual(seen.sidebar.tone, 'success', what);
      // No page calls it reachable, connected or able to do anything.
      const all = JSON.stringify(seen);
      for (const claim of [words.reachable, words.fromServer, words.connected]) assert.ok(!all.includes(claim), `${what}: "${claim}" in ${all}`);
    }
  });

  it('a server whose recogniser is not ready says so on every page, and the try box stays closed', async () => {
    address.state.answer = ['application/json', '{"asr":false,"llm":true}'];
    address.state.sockets = true;
    await store({ 'ui.language': 'en', workMode: 'server', aiEnabled: true, backendBaseUrl: address.url });
    const words = SENTENCES.en;
    const seen = await whatPagesSay();
    assert.deepEqual(seen.diagnostics.server, ['ok', `Reachable (${address.url})`]);
    assert.deepEqual(seen.diagnostics.asr, ['error', words.asrNotReady]);
    assert.deepEqual(seen.onboarding, { state: 'no-asr', text: words.asrNotReady, readOnly: true });
    assert.deepEqual(seen.voiceEngine, { tone: 'notice warning', text: `Saved. ${words.asrNotReady}` });
    assert.ok(!JSON.stringify(seen).includes(words.connected));
    // Its socket opens, and still neither the sidebar nor the badge is green.
    await open('#/voice-engine', '[data-testid=mode-badge]');
    const badge = main.locator('[data-testid=mode-badge][data-tone=warning]', { hasText: 'Speech recognition not ready' });
    await badge.waitFor({ timeout: 20_000 });
    const icon = main.getByTestId('status-icon');
    assert.deepEqual([await icon.getAttribute('data-tone'), await icon.getAttribute('data-tooltip')], ['warning', 'Server mode: Speech recognition not ready']);
  });

  it('a server that freezes turns the sidebar and the badge away from connected within the heartbeat', async () => {
    address.state.answer = ['application/json', '{"asr":true,"llm":true}'];
    address.state.sockets = true;
    await store({ 'ui.language': 'en', workMode: 'server', onboardingVersion: '0.2.5', backendBaseUrl: address.url });
    await main.clock.install();
    await open('#/voice-engine', '[data-testid=mode-badge]');
    const icon = main.getByTestId('status-icon');
    const badge = main.getByTestId('mode-badge');
    await until(async () => (await icon.getAttribute('data-tone')) === 'success', 'the socket to connect', 20_000);
    assert.equal(await badge.getAttribute('data-tone'), 'success');

    address.freeze();
    // Past the ping and its unanswered pong, without waiting for them; the
    // browser's own closing handshake with the frozen server never ends.
    await until(async () => {
      await main.clock.fastForward('00:15');
      return (await icon.getAttribute('data-tone')) !== 'success';
    }, 'the sidebar to leave green', 20_000);
    assert.doesNotMatch(await icon.getAttribute('data-tooltip'), /Backend connected/);
    assert.notEqual(await badge.getAttribute('data-tone'), 'success');
    assert.notEqual(await text(badge), 'Backend connected');
  });
});
