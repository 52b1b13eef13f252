// The models-folder button when the desktop cannot show the folder: the real
// program with an opener on its PATH that fails, as `xdg-open` does on a
// desktop with no file manager. The page says the folder could not be
// opened and names it, in either language; it never answers the path as if
// the folder had opened.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, openAt, outputDir, startSimSession } from './harness.mjs';

const OUTPUT = await outputDir('e2e-output', 'folder-opener');
const SAID = {
  en: (folder) => `Failed to open folder: ${folder} (xdg-open ended with code 3)`,
  'zh-CN': (folder) => `无法打开文件夹 ${folder}：xdg-open 以代码 3 结束`,
};

describe('the models-folder button with an opener that fails', () => {
  let session;
  let main;

  before(async () => {
    const bin = path.join(await mkdtemp(path.join(os.tmpdir(), 'vokra-opener-')), 'bin');
    mkdirSync(bin);
    writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 3\n');
    chmodSync(path.join(bin, 'xdg-open'), 0o755);
    session = await startSimSession({ env: { PATH: `${bin}:${process.env.PATH}` } });
    main = session.main;
  });
  after(async () => session?.stop());

  for (const language of ['en', 'zh-CN']) {
    it(`says the folder could not be opened and names it, in ${language}`, async () => {
      for (const [key, value] of Object.entries({ onboardingVersion: '0.2.5', 'ui.language': language, workMode: 'local' })) {
        await callOk(main, 'store_set', { key, value });
      }
      const folder = (await callOk(main, 'get_models_dir', {})).current;
      await openAt(main, '#/voice-engine', '[data-testid=open-models-folder]');
      await main.locator('[data-testid=open-models-folder]').first().click();
      const failure = main.getByTestId('open-folder-failure').first();
      await failure.waitFor({ timeout: 20_000 });
      assert.equal(await failure.textContent(), SAID[language](folder));
      for (const [width, height] of [[800, 600], [1120, 768]]) {
        await main.setViewportSize({ width, height });
        await failure.scrollIntoViewIfNeeded();
        await main.screenshot({ path: path.join(OUTPUT, `models-folder-${language}-${width}x${height}.png`) });
      }
    });
  }
});
