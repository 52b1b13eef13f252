// A web link on the About page when the desktop cannot open it: the real
// program with an opener on its PATH that records the address and fails, as
// `xdg-open` does on a desktop with no browser. The address reaches the
// opener, and the page says the link could not be opened, in either
// language; it never answers as if the browser had opened.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, openAt, outputDir, startSimSession } from './harness.mjs';

const OUTPUT = await outputDir('e2e-output', 'link-opener');
const REPOSITORY = 'https://github.com/vokra-app/vokra';
const SAID = {
  en: `Failed to open link: ${REPOSITORY} (xdg-open ended with code 3)`,
  'zh-CN': `无法打开链接 ${REPOSITORY}：xdg-open 以代码 3 结束`,
};

describe('a web link with an opener that fails', () => {
  let session;
  let main;
  let record;

  before(async () => {
    const root = await mkdtemp(path.join(os.tmpdir(), 'vokra-link-opener-'));
    const bin = path.join(root, 'bin');
    record = path.join(root, 'opened.txt');
    mkdirSync(bin);
    writeFileSync(record, '');
    writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\nexit 3\n`);
    chmodSync(path.join(bin, 'xdg-open'), 0o755);
    session = await startSimSession({ env: { PATH: `${bin}:${process.env.PATH}` } });
    main = session.main;
  });
  after(async () => session?.stop());

  for (const language of ['en', 'zh-CN']) {
    it(`hands the address to the opener and says it could not be opened, in ${language}`, async () => {
      for (const [key, value] of Object.entries({ onboardingVersion: '0.2.5', 'ui.language': language })) {
        await callOk(main, 'store_set', { key, value });
      }
      const before = readFileSync(record, 'utf8');
      await openAt(main, '#/about', '[data-testid=about-page]');
      await main.getByRole('button', { name: 'GitHub' }).click();
      const failure = main.getByTestId('open-link-failure');
      await failure.waitFor({ timeout: 20_000 });
      assert.equal(await failure.textContent(), SAID[language]);
      assert.equal(readFileSync(record, 'utf8').slice(before.length), `${REPOSITORY}\n`);
      for (const theme of ['light', 'dark']) {
        await callOk(main, 'store_set', { key: 'theme', value: theme });
        await main.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), theme === 'dark');
        for (const [width, height] of [[800, 600], [1120, 768]]) {
          await main.setViewportSize({ width, height });
          await main.screenshot({ path: path.join(OUTPUT, `about-link-${language}-${theme}-${width}x${height}.png`) });
        }
      }
    });
  }
});
