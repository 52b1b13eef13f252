// The hotword export against a server that is slow to give its words: the
// button shows it is working at once, and pressing it again opens no second
// save dialog.

import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStore } from '../../cleanup/memoryStore';
import { setLanguage } from '../../i18n';
import { mountPerTest } from '../../testing/mount';
import { HotwordsPage } from './HotwordsPage';

const view = mountPerTest();
const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});

let answerServer: (words: string[]) => void = () => undefined;
beforeEach(() => {
  setLanguage('en');
  vi.stubGlobal('fetch', () => new Promise<Response>((resolve) => {
    answerServer = (words) => resolve(new Response(JSON.stringify(words), { status: 200 }));
  }));
});
afterEach(() => {
  vi.unstubAllGlobals();
  setLanguage('zh-CN');
});

describe('hotword export', () => {
  it('is busy while the server is slow, and three presses give one save dialog', async () => {
    const { fake } = installMemoryStore();
    fake.answer('shell:dialog.save', '/tmp/words.json').answer('save_text_export', '/tmp/words.json');
    act(() => view.root.render(<HotwordsPage />));
    await flush();
    const button = document.querySelector<HTMLButtonElement>('[data-testid=hotword-export]')!;
    expect(button.disabled).toBe(false);
    for (let i = 0; i < 3; i++) await act(async () => button.click());
    await flush();
    expect(button.disabled).toBe(true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(fake.callsOf('shell:dialog.save')).toHaveLength(0);

    answerServer(['Vokra']);
    await flush();
    expect(fake.callsOf('shell:dialog.save')).toHaveLength(1);
    expect(document.querySelector('[data-testid=export-line]')?.textContent).toContain('/tmp/words.json');
    expect(button.disabled).toBe(false);
    expect(button.getAttribute('aria-busy')).toBe('false');
  });
});

// A store that refuses the tidy-up an opening writes (a full disk) still
// shows the stored words, and says why nothing was saved.
describe('a store that refuses every write', () => {
  it('shows the hotwords it holds and says it could not save', async () => {
    const { fake } = installMemoryStore();
    fake.fail('store_set', 'database or disk is full');
    setLanguage('zh-CN');
    act(() => view.root.render(<HotwordsPage />));
    await flush();
    expect(document.querySelector('[data-testid=hotword-count]')?.textContent).toMatch(/^[1-9]\d* \/ /);
    expect(document.querySelector('[data-testid=new-category]')).not.toBeNull();
    expect(document.querySelector('[data-testid=hotwords-save-error]')?.textContent).toMatch(/^保存失败：/);
  });
});
