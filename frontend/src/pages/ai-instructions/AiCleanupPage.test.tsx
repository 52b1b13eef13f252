// Switches show what is stored from their first sight: while the stored
// values are being read they keep their place unseen, and none is ever seen
// off and then flipping on.

import { act, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAiSwitchForTests } from '../../cleanup/aiSwitch';
import { installMemoryStore } from '../../cleanup/memoryStore';
import { setLanguage } from '../../i18n';
import { mountPerTest } from '../../testing/mount';
import { TextFormattingCard } from '../hotwords/TextProcessing';
import { AiCleanupPage } from './AiCleanupPage';

const view = mountPerTest();
const flush = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

beforeEach(() => {
  setLanguage('en');
  resetAiSwitchForTests();
  vi.stubGlobal('fetch', () => Promise.reject(new Error('offline')));
});
afterEach(() => {
  vi.unstubAllGlobals();
  setLanguage('zh-CN');
});

/** Every state each switch was seen in, as "on"/"off", while reads are held back and then let through. */
async function seenWhileLoading(page: ReactElement, stored: Record<string, unknown>, ids: string[]): Promise<Record<string, string[]>> {
  const { fake } = installMemoryStore({ workMode: 'cloud_api', ...stored });
  let release: () => void = () => undefined;
  const gate = new Promise<void>((resolve) => (release = resolve));
  fake.handle('store_get', async (args) => {
    await gate;
    return stored[(args as { key: string }).key] ?? null;
  });
  const seen: Record<string, string[]> = {};
  const look = () => {
    for (const el of view.host.querySelectorAll<HTMLElement>('[role=switch][data-testid]')) {
      if (el.style.visibility === 'hidden') continue;
      const list = (seen[el.dataset.testid!] ??= []);
      const state = el.getAttribute('aria-checked') === 'true' ? 'on' : 'off';
      if (list.at(-1) !== state) list.push(state);
    }
  };
  const observer = new MutationObserver(look);
  observer.observe(view.host, { subtree: true, attributes: true, childList: true });
  act(() => view.root.render(page));
  await flush();
  look();
  const beforeRead = Object.keys(seen).length;
  release();
  // Wait for the reads to land rather than for a number of ticks: a busy machine takes longer.
  const missing = () => ids.filter((id) => !seen[id]);
  for (let waited = 0; missing().length > 0 && waited < 20_000; waited += 20) {
    await flush();
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    look();
  }
  expect(missing()).toEqual([]);
  await flush();
  look();
  observer.disconnect();
  expect(beforeRead, 'a switch was visible before its value was read').toBe(0);
  return seen;
}

describe('switches before their values are read', () => {
  it('the AI clean-up page shows stored "on" values from the start', async () => {
    const seen = await seenWhileLoading(<AiCleanupPage />, { aiEnabled: true, contextAwareWritingEnabled: true, injectHotwordsToPrompt: true },
      ['ai-cleanup-switch', 'context-switch', 'hotword-inject-switch']);
    expect(seen).toMatchObject({ 'ai-cleanup-switch': ['on'], 'context-switch': ['on'], 'hotword-inject-switch': ['on'] });
  }, 30_000);

  it('the text formatting switches likewise', async () => {
    const seen = await seenWhileLoading(<TextFormattingCard />, {
      aiEnabled: false,
      textPostProcess: { autoSegment: true, normalizeNumbers: true, stripTrailingPunctuation: true, punctuationToSpace: true },
    }, ['format-autoSegment']);
    expect(seen['format-autoSegment']).toEqual(['on']);
  }, 30_000);
});

describe('the minimum length before its value is read', () => {
  it('cannot be typed into until the stored value is shown, so a late read never replaces what was typed', async () => {
    const stored: Record<string, unknown> = { workMode: 'cloud_api', aiEnabled: true, aiMinDurationSec: 7 };
    const { fake } = installMemoryStore(stored);
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    fake.handle('store_get', async (args) => {
      const key = (args as { key: string }).key;
      if (key === 'aiMinDurationSec') await gate;
      return stored[key] ?? null;
    });
    act(() => view.root.render(<AiCleanupPage />));
    const field = () => view.host.querySelector<HTMLInputElement>('[data-testid=min-duration]');
    for (let waited = 0; view.host.querySelector('[data-testid=ai-cleanup-switch][aria-checked=true]') === null && waited < 20_000; waited += 20) {
      await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    }
    expect(field()?.disabled, 'editable before its value was read').toBe(true);
    release();
    for (let waited = 0; field()?.disabled !== false && waited < 20_000; waited += 20) {
      await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    }
    expect(field()?.disabled).toBe(false);
    expect(field()?.value).toBe('7');
  }, 30_000);
});
