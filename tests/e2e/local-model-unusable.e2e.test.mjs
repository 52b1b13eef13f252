// A local model file the engine cannot load: the work mode says so instead
// of "ready", a press says why in the user's language (not that a connection
// failed), and a failed dictation in history is told as failed on Home, not
// as silence.

import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL } from './companion.mjs';
import { callOk, openAt, openOverlayPage, startSimSession, storeSettings, until } from './harness.mjs';

// A catalogue entry, so the page counts the model as downloaded.
const MODEL = 'parakeet-unified-en-0.6b-gguf';
const MODEL_FILE = 'parakeet-unified-en-0.6b-Q4_K_M.gguf';

const TEXTS = {
  'zh-CN': { badge: '无法加载', headline: '本地模型无法加载', failed: '识别失败', silence: '没有检测到说话' },
  en: { badge: "Can't load", headline: "The local model couldn't be loaded", failed: 'Recognition failed', silence: 'No speech detected' },
};

describe('a local model the engine cannot load', () => {
  let session;
  let main;
  let overlay;
  const page = [];
  const ok = (cmd, args) => callOk(main, cmd, args);

  before(async () => {
    session = await startSimSession();
    main = session.main;
    const models = path.join(session.app.home, '.local', 'share', 'com.vokra.app', 'models');
    await mkdir(path.join(models, MODEL), { recursive: true });
    // Bytes that are no model at all, under the model's own file name.
    await writeFile(path.join(models, MODEL, MODEL_FILE), 'this is a text file, not a model\n'.repeat(64));
    await storeSettings(main, { onboardingVersion: '0.2.5', workMode: 'local', 'localAsr.modelId': MODEL });
    overlay = await openOverlayPage(session);
    main.on('console', (message) => page.push(message.text()));
  });
  after(async () => {
    await session?.stop();
  });

  for (const language of ['zh-CN', 'en']) {
    const text = TEXTS[language];

    it(`says the model cannot load, on the voice-engine page and at a press (${language})`, async () => {
      await ok('store_set', { key: 'ui.language', value: language });
      const before = page.length;
      await openAt(main, '#/voice-engine', '[data-testid=mode-badge]');
      await until(() => page.slice(before).some((line) => line.includes('Local model preload failed; provider is not ready')), 'the failed preload', 120_000);
      const badge = main.getByTestId('mode-badge');
      await badge.waitFor({ state: 'visible' });
      await until(async () => (await badge.textContent()) === text.badge, `the badge "${text.badge}"`, 30_000).catch(async (error) => {
        throw new Error(`${error.message}; it says "${await badge.textContent()}"`);
      });
      assert.match(await badge.getAttribute('title'), new RegExp(text.headline.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      // The model card says it too, beside the model.
      const card = main.getByTestId('model-load-failure');
      await card.waitFor({ state: 'visible' });
      assert.match(await card.innerText(), new RegExp(text.headline.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));

      // A press is refused before the user speaks, with the same reason.
      await ok('sim:key', { vk: RIGHT_CTRL, down: true });
      await ok('sim:key', { vk: RIGHT_CTRL, down: false });
      await until(async () => (await overlay.locator('body').innerText()).includes(text.headline), 'the reason on the overlay', 20_000).catch(async (error) => {
        throw new Error(`${error.message}; the overlay says "${await overlay.locator('body').innerText()}"`);
      });
      assert.doesNotMatch(await overlay.locator('body').innerText(), /连接失败|Connection failed/);
    });

    it(`tells a failed dictation on Home as failed, with its reason (${language})`, async () => {
      await ok('store_set', { key: 'ui.language', value: language });
      await ok('history_add', {
        record: {
          id: `failed-${language}`, timestamp: Date.now(), asrText: '', llmText: '', isEmpty: true, workMode: 'local',
          failReasonCode: 'local_model_unusable', failReason: 'Failed to load model',
        },
      });
      await openAt(main, '#/', '[data-testid=feedback-transcript]');
      const shown = await main.getByTestId('feedback-transcript').innerText();
      assert.match(shown, new RegExp(text.failed));
      assert.match(shown, new RegExp(text.headline.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      assert.doesNotMatch(shown, new RegExp(text.silence));
    });

    // For a person to look at: each changed view at the window's real sizes, in both themes.
    it(`is drawn at the window's sizes in both themes (${language})`, { skip: !process.env.VOKRA_SCREENSHOTS }, async () => {
      const shots = process.env.VOKRA_SCREENSHOTS;
      await mkdir(shots, { recursive: true });
      for (const theme of ['light', 'dark']) {
        await storeSettings(main, { 'ui.language': language, theme });
        for (const [view, hash, ready] of [['voice-engine', '#/voice-engine', '[data-testid=mode-badge]'], ['model-card', '#/voice-engine', '[data-testid=model-load-failure]'], ['home', '#/', '[data-testid=feedback-transcript]']]) {
          for (const [width, height] of [[800, 600], [1120, 768]]) {
            await main.setViewportSize({ width, height });
            await openAt(main, hash, ready);
            if (view === 'voice-engine') await until(async () => (await main.getByTestId('mode-badge').textContent()) === text.badge, 'the badge', 120_000);
            if (view === 'model-card') await main.getByTestId('model-load-failure').scrollIntoViewIfNeeded();
            await main.screenshot({ path: path.join(shots, `unusable-${view}-${language}-${theme}-${width}x${height}.png`) });
          }
        }
      }
      await storeSettings(main, { theme: 'light' });
    });
  }
});
