// Dictating into the program's own window: the onboarding's try box on the
// main page, with the main window in front on the simulated desktop. The
// probe names the program itself, the paste goes through the native paste
// all the same, and the page's web view puts the words into the focused box.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, holdUntilRecording, startDictationSession } from './companion.mjs';
import { checkServerPaste } from './heard.mjs';
import { callOk, until } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('dictation into the main page', () => {
  let session;
  let main;
  let log;

  const ok = (cmd, args) => callOk(main, cmd, args);
  const logged = (text) => log.some((line) => line.includes(text));

  before(async () => {
    session = await startDictationSession({ onboardingVersion: '', 'ui.language': 'en' });
    ({ main, log } = session);
  });
  after(() => session?.stop());

  it('the try box takes what was said, through a paste into our own window', async () => {
    await main.locator('[data-testid=onboarding]').waitFor({ timeout: 10_000 });
    const next = main.locator('[data-testid=onboarding-next]');
    for (let i = 0; i < 3; i++) await next.click();
    await main.locator('[data-testid=health]', { hasText: 'Server connected' }).waitFor({ timeout: 10_000 });
    const box = main.locator('.try-box');
    await box.fill('Said: ');
    await box.focus();

    await ok('sim:clipboard', { text: "the user's own" });
    await ok('sim:set_foreground', { window: 'main' });
    const since = await holdUntilRecording(session);
    await sleep(session.wav.seconds * 1000 + 300);
    await ok('sim:key', { vk: RIGHT_CTRL, down: false });

    const said = await until(async () => {
      const value = await box.inputValue();
      return value !== 'Said: ' && value;
    }, 'the words in the try box', 30_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${log.slice(-40).join('\n')}`);
    });
    assert.ok(said.startsWith('Said: '), said);
    await checkServerPaste(session, said.slice('Said: '.length), since);
    assert.ok(logged('Target is Vokra; using native paste instead of renderer insertion'), log.slice(-40).join('\n'));
    assert.deepEqual((await ok('sim:field', { window: 'main' })).messages, ['Ctrl+V']);

    // The application that was in front before received nothing.
    const other = await ok('sim:field', { app: 'notepad.exe' });
    assert.deepEqual([other.text, other.messages], ['', []]);
    assert.deepEqual(await ok('sim:app_keys', { app: 'notepad.exe' }), []);
    await until(async () => (await ok('sim:clipboard')).text === "the user's own", 'the clipboard to come back');
  });
});
