// Onboarding's texts that depend on this desktop and its settings: the
// hotkey step names the push-to-talk key actually bound, and the last step
// says what closing the window does where no tray icon can be shown.

import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStore } from '../../cleanup/memoryStore';
import { setLanguage } from '../../i18n';
import { mountPerTest } from '../../testing/mount';
import { Onboarding } from './Onboarding';

const view = mountPerTest();
const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});
const text = (id: string) => view.host.querySelector(`[data-testid=${id}]`)?.textContent;
const next = () => act(async () => view.host.querySelector<HTMLButtonElement>('[data-testid=onboarding-next]')!.click());

beforeEach(() => {
  setLanguage('en');
  vi.stubGlobal('fetch', () => Promise.reject(new Error('offline')));
});
afterEach(() => {
  vi.unstubAllGlobals();
  setLanguage('zh-CN');
});

describe('onboarding', () => {
  it.each([
    ['the default key, a tray shown', {}, 'hide', 'Right Ctrl', "Vokra waits in the tray; closing the window doesn't quit it"],
    ['another key, no tray host', { shortcutPTT: 'F13' }, 'minimize', 'F13', 'This desktop has no tray: closing the window minimizes it, and Vokra keeps running'],
    ['a combination, the answer lost', { shortcutPTT: 'Control+Space' }, null, 'Control + Space', "Vokra waits in the tray; closing the window doesn't quit it"],
  ])('%s', async (_name, settings, closeAction, pttShown, lastHint) => {
    const { fake } = installMemoryStore(settings);
    if (closeAction) fake.answer('main_window_close_action', closeAction);
    else fake.fail('main_window_close_action', 'no such command');
    act(() => view.root.render(<Onboarding onDone={() => undefined} />));
    await flush();
    await next();
    await next();
    await flush();
    expect(text('supported-keys')).toContain(`(${pttShown} is already the push-to-talk key)`);
    await next();
    await next();
    await flush();
    expect(text('ready-sub-hint')).toBe(lastHint);
  });
});
