// A Latin service name inside a Chinese sentence of the speech-service
// editor is set off by spaces, and a Chinese one joins its sentence unspaced,
// as the user reads them on the page.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openAt, startSimSession, storeSettings } from './harness.mjs';

describe('service names in the speech-service editor', () => {
  let session;
  let main;

  before(async () => {
    session = await startSimSession();
    main = session.main;
    await storeSettings(main, { onboardingVersion: '0.2.5', workMode: 'cloud_api' });
  });
  after(async () => {
    await session?.stop();
  });

  /** The editor of a new service of `provider`, as drawn. */
  async function editorOf(provider) {
    await openAt(main, '#/voice-engine', '[data-testid=asr-new]');
    await main.getByTestId('asr-new').click();
    const editor = main.getByTestId('speech-editor');
    await editor.waitFor({ timeout: 5_000 });
    await editor.getByTestId('asr-provider').selectOption(provider);
    return editor;
  }

  for (const [language, groq, volcengine] of [
    ['zh-CN', ['粘贴你的 Groq Whisper API 密钥', '打开 Groq Whisper 控制台'], '打开火山引擎控制台'],
    ['en', ['Paste your Groq Whisper API Key', 'Open the Groq Whisper console'], 'Open the Volcengine console'],
  ]) {
    it(`spaces a Latin name and joins a Chinese one (${language})`, async () => {
      await storeSettings(main, { 'ui.language': language });
      let editor = await editorOf('groq');
      assert.equal(await editor.getByTestId('asr-key').getAttribute('placeholder'), groq[0]);
      assert.equal((await editor.locator('button.link').first().innerText()).trim(), groq[1]);
      const shots = process.env.VOKRA_SCREENSHOTS;
      if (shots) {
        await mkdir(shots, { recursive: true });
        for (const theme of ['light', 'dark']) {
          await storeSettings(main, { theme });
          for (const [width, height] of [[800, 600], [1120, 768]]) {
            await main.setViewportSize({ width, height });
            editor = await editorOf('groq');
            await main.screenshot({ path: path.join(shots, `latin-names-editor-${language}-${theme}-${width}x${height}.png`) });
          }
        }
        await storeSettings(main, { theme: 'light' });
      }
      editor = await editorOf('doubao');
      assert.equal((await editor.locator('button.link').first().innerText()).trim(), volcengine);
    });
  }
});
