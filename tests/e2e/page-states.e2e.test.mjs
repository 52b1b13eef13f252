// The pages that tell the state of a service, in each of those states, in
// both languages and both themes, at the window's minimum and default
// sizes: the onboarding's try step with a companion that is connected, one
// that cannot be reached and one without speech recognition; the
// diagnostics status with a reachable companion, a web page answering its
// health check and JSON without the health flags; the local voice engine
// with its "Advanced" section closed and open; the language-model cards
// not in use (the server cleans up) and in use. Each is measured as the
// layout sweep measures a page: every visible text at least 4.5:1 against
// what is painted behind it, opacity of the boxes around it included (3:1
// for large text), nothing cut, spilling out or drawn over another.
// Screenshots go to $VOKRA_SCREENSHOTS when it is set, for a person to look at.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { silentAddress, startAddress } from './fakeAddress.mjs';
import { callOk, pageErrors, startSimSession } from './harness.mjs';
import { pageFaults, settled } from './pageFaults.mjs';

const SIZES = [
  [800, 600],
  [1120, 768],
];
const ANSWERS = {
  ready: ['application/json', '{"asr":true,"llm":true}'],
  noAsr: ['application/json', '{"asr":false,"llm":true}'],
  html: ['text/html', '<!doctype html><title>Router</title><p>Welcome</p>'],
  noFlags: ['application/json', '{"status":"ok"}'],
};
// One card answered quickly at its last test, one refused.
const AI_PROFILES = [
  { id: 'ds', provider: 'deepseek', apiUrl: 'https://api.deepseek.com', apiKey: 'sk-a', model: 'deepseek-v4-flash', check: { ok: true, at: Date.now(), latencyMs: 820 } },
  { id: 'gq', provider: 'groq', apiUrl: 'https://api.groq.com/openai/v1', apiKey: 'gsk_b', model: 'llama-3.3-70b-versatile', check: { ok: false, at: Date.now() - 3_600_000, reason: 'HTTP 401' } },
];
const AI_STORE = { 'cloudAi.profiles': AI_PROFILES, 'cloudAi.activeProfileId': 'ds', 'cloudAi.profilesMigrated': true };

/** The onboarding's try step, once its health line has settled on `state`. */
async function tryStep(main, state) {
  for (const step of ['features', 'hotkey', 'try']) {
    await main.getByTestId('onboarding-next').click();
    await main.locator(`[data-testid=onboarding][data-current-step=${step}]`).waitFor({ timeout: 10000 });
  }
  await main.locator(`[data-testid=health][data-health=${state}]`).waitFor({ timeout: 20000 });
}

/** The diagnostics status once its check has run, its companion item in `status`. */
const statusCheck = (status) => (main) => main.locator(`[data-testid=status-server][data-status=${status}]`).waitFor({ timeout: 20000 });

/** Scrolls the local "Advanced" section to the top of the page, so that a screenshot shows it. */
const showAdvanced = (main) => main.getByTestId('local-advanced').evaluate((el) => el.scrollIntoView({ block: 'start' }));

/**
 * Each state: its name, route, what the companion's address answers (or
 * `silent`: nothing listens), the settings stored before the page opens,
 * what to do once it is drawn and what to do at each size before it is
 * measured (`each`).
 */
const STATES = [
  { name: 'onboarding-connected', hash: '#/', answer: ANSWERS.ready, store: { onboardingVersion: '' }, then: (main) => tryStep(main, 'ok') },
  { name: 'onboarding-unreachable', hash: '#/', answer: 'silent', store: { onboardingVersion: '' }, then: (main) => tryStep(main, 'down') },
  { name: 'onboarding-no-asr', hash: '#/', answer: ANSWERS.noAsr, store: { onboardingVersion: '' }, then: (main) => tryStep(main, 'no-asr') },
  { name: 'diagnostics-reachable', hash: '#/diagnostics', answer: ANSWERS.ready, then: statusCheck('ok') },
  { name: 'diagnostics-html', hash: '#/diagnostics', answer: ANSWERS.html, then: statusCheck('error') },
  { name: 'diagnostics-no-flags', hash: '#/diagnostics', answer: ANSWERS.noFlags, then: statusCheck('error') },
  {
    name: 'voice-engine-local-closed',
    hash: '#/voice-engine',
    mode: 'local',
    async then(main) {
      await main.locator('[data-testid=local-model-card] .model-row').first().waitFor({ timeout: 15000 });
      // The recognition test comes before the section, which holds what most never change.
      const order = await main.evaluate(() =>
        [...document.querySelectorAll('[data-testid=voice-engine-page] > *')].map((el) => el.id || el.dataset.testid || el.tagName.toLowerCase()),
      );
      assert.deepEqual(order.slice(-3), ['engine-config', 'recognition-test', 'local-advanced']);
    },
    each: showAdvanced,
  },
  {
    name: 'voice-engine-local-open',
    hash: '#/voice-engine',
    mode: 'local',
    async then(main) {
      await main.locator('[data-testid=local-model-card] .model-row').first().waitFor({ timeout: 15000 });
      await main.getByTestId('local-advanced-toggle').click();
      await main.locator('[data-testid=local-advanced][open] .local-advanced-cards .card').first().waitFor({ timeout: 10000 });
    },
    each: showAdvanced,
  },
  {
    name: 'ai-service-not-in-use',
    hash: '#/ai-service',
    answer: ANSWERS.ready,
    store: { ...AI_STORE, 'server.aiSource': 'managed' },
    then: (main) => main.locator('[data-testid=profile-card].faded').first().waitFor({ timeout: 15000 }),
  },
  {
    name: 'ai-service-in-use',
    hash: '#/ai-service',
    answer: ANSWERS.ready,
    store: { ...AI_STORE, 'server.aiSource': 'custom' },
    then: (main) => main.locator('[data-testid=profile-card].active:not(.faded)').first().waitFor({ timeout: 15000 }),
  },
];

describe('the pages in each state of their services read well in both languages and themes', () => {
  let session;
  let main;
  let address;
  let silent;
  const shots = process.env.VOKRA_SCREENSHOTS;

  before(async () => {
    address = await startAddress();
    silent = await silentAddress();
    session = await startSimSession();
    main = session.main;
    await callOk(main, 'store_set', { key: 'localAsr.modelId', value: 'sensevoice-small-gguf' });
    if (shots) await mkdir(shots, { recursive: true });
  });
  after(async () => {
    await session?.stop();
    await address?.close();
  });

  for (const { name, hash, answer, mode = 'server', store = {}, then, each } of STATES) {
    it(name, async () => {
      const faults = [];
      if (answer && answer !== 'silent') address.state.answer = answer;
      // Only a companion takes the socket; any other web server answers it with its page.
      address.state.sockets = answer === ANSWERS.ready || answer === ANSWERS.noAsr;
      for (const language of ['en', 'zh-CN']) {
        for (const theme of ['light', 'dark']) {
          const settings = {
            'ui.language': language,
            theme,
            workMode: mode,
            aiEnabled: true,
            onboardingVersion: '0.2.5',
            backendBaseUrl: answer === 'silent' ? silent : address.url,
            ...store,
          };
          for (const [key, value] of Object.entries(settings)) await callOk(main, 'store_set', { key, value });
          await main.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
          await main.evaluate((h) => (window.location.hash = h), hash);
          await main.reload();
          await main.waitForFunction(() => window.__VOKRA__ !== undefined);
          await then(main);
          for (const [width, height] of SIZES) {
            await main.setViewportSize({ width, height });
            if (each) await each(main);
            await settled(main);
            for (const fault of await main.evaluate(pageFaults)) faults.push(`${language} ${theme} ${width}x${height}: ${fault}`);
            if (shots) await main.screenshot({ path: path.join(shots, `${name}-${language}-${theme}-${width}x${height}.png`) });
          }
        }
      }
      assert.deepEqual(faults, []);
    });
  }

  it('left no page errors', () => {
    assert.deepEqual(pageErrors(main).filter((e) => !/Failed to load resource/.test(e)), []);
  });
});
