import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../bridge/fake';
import { setLanguage } from '../../i18n';
import { HistoryPage } from './HistoryPage';
import { mountPerTest } from '../../testing/mount';

const view = mountPerTest();
let fake: FakeBridge;

const records = [
  { id: 'a', timestamp: Date.now(), llmText: 'first words', favorite: true },
  { id: 'b', timestamp: Date.now() - 1000, llmText: 'second words', favorite: true },
];

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge('main');
  fake.answer('history_list', records).answer('history_count', records.length);
});
afterEach(() => {
  vi.useRealTimers();
});

const flush = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};
const listQueries = () => fake.calls.filter((c) => c.cmd === 'history_list').map((c) => (c.args as Record<string, unknown>).query as Record<string, unknown>);
const type = (input: HTMLInputElement, value: string) => {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};

describe('the history page', () => {
  it('loads once, 300 ms after the last key, with the limit back at 100', async () => {
    fake.answer('history_count', 250);
    act(() => view.root.render(<HistoryPage />));
    await flush();
    expect(listQueries()).toEqual([{ keyword: '', favoriteOnly: false, limit: 100, offset: 0 }]);
    act(() => view.host.querySelector<HTMLButtonElement>('[data-testid=load-more]')!.click());
    await flush();
    expect(listQueries().at(-1)).toEqual({ keyword: '', favoriteOnly: false, limit: 200, offset: 0 });
    const search = view.host.querySelector<HTMLInputElement>('[data-testid=history-search]')!;
    act(() => type(search, 'a'));
    await flush(100);
    act(() => type(search, 'ab'));
    await flush(100);
    act(() => type(search, 'abc'));
    await flush(299);
    expect(listQueries().at(-1)?.keyword).toBe('');
    await flush(1);
    expect(listQueries().filter((q) => q.keyword !== '')).toEqual([{ keyword: 'abc', favoriteOnly: false, limit: 100, offset: 0 }]);
  });

  it('keeps an un-starred record in the starred list until the next load', async () => {
    fake.answer('history_set_favorite', null);
    act(() => view.root.render(<HistoryPage />));
    await flush();
    act(() => view.host.querySelector<HTMLButtonElement>('[data-testid=filter-starred]')!.click());
    await flush();
    const loads = listQueries().length;
    act(() => view.host.querySelector<HTMLButtonElement>('[data-id=a] [data-testid=star]')!.click());
    await flush();
    expect(fake.calls.find((c) => c.cmd === 'history_set_favorite')?.args).toEqual({ id: 'a', favorite: false });
    expect(view.host.querySelectorAll('[data-testid=history-row]')).toHaveLength(2);
    expect(listQueries()).toHaveLength(loads);
  });

  it('a refused star leaves the record as stored and says why', async () => {
    fake.fail('history_set_favorite', 'database is locked');
    act(() => view.root.render(<HistoryPage />));
    await flush();
    const star = () => view.host.querySelector<HTMLButtonElement>('[data-id=a] [data-testid=star]')!;
    act(() => star().click());
    await flush();
    expect(star().getAttribute('aria-label')).toBe('取消收藏');
    expect(view.host.querySelector('[data-id=a] [data-testid=row-error]')?.textContent).toBe('保存失败：database is locked');
  });

  it('reloads when a record is written elsewhere', async () => {
    act(() => view.root.render(<HistoryPage />));
    await flush();
    const before = listQueries().length;
    act(() => fake.fire('history-updated', { id: 'c' }));
    await flush();
    expect(listQueries().length).toBe(before + 1);
  });

  it('heads a record without text by the cause it stored', async () => {
    fake.answer('history_list', [
      { id: 'lost', timestamp: Date.now(), isEmpty: true, failReasonCode: 'connection_lost' },
      { id: 'silent', timestamp: Date.now() - 1000, isEmpty: true, failReasonCode: 'no_transcript' },
      { id: 'key', timestamp: Date.now() - 2000, isEmpty: true, failReasonCode: 'provider_bad_key' },
      { id: 'old', timestamp: Date.now() - 3000, isEmpty: true },
    ]).answer('history_count', 4);
    act(() => view.root.render(<HistoryPage />));
    await flush();
    const heading = (id: string) => view.host.querySelector(`[data-id=${id}] [data-testid=empty-heading]`)?.textContent;
    expect(heading('lost')).toBe('连接已断开');
    expect(heading('silent')).toBe('没有检测到说话');
    expect(heading('key')).toBe('识别失败');
    expect(heading('old')).toBe('没有检测到说话');
  });

  it('puts the raw transcript right after its label: no space after the full-width colon, one after the English one', async () => {
    fake.answer('history_list', [{ id: 'r', timestamp: Date.now(), llmText: 'Tidy words.', asrText: 'tidy words' }]).answer('history_count', 1);
    const shown: string[] = [];
    try {
      for (const language of ['zh-CN', 'en']) {
        setLanguage(language);
        act(() => view.root.render(<HistoryPage key={language} />));
        await flush();
        const expand = view.host.querySelector<HTMLButtonElement>(`[data-id=r] button[aria-label="${language === 'en' ? 'Show details' : '显示详情'}"]`)!;
        await act(async () => expand.click());
        shown.push(view.host.querySelector('[data-id=r] [data-testid=history-details] p.muted')!.textContent!);
      }
    } finally {
      setLanguage('zh-CN');
    }
    expect(shown).toEqual(['原始识别：tidy words', 'Raw ASR: tidy words']);
  });
});
