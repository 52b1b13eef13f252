// The usage page's line on how long Vokra has been in use, as it reads in
// English: one day is "day", more are "days".

import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../bridge/fake';
import { setLanguage } from '../../i18n';
import { mountPerTest } from '../../testing/mount';
import { UsageStatsPage } from './UsageStatsPage';

const view = mountPerTest();
const NOW = new Date(2026, 11, 14, 12);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  setLanguage('en');
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the usage page in English', () => {
  it.each([
    { firstUse: new Date(2026, 11, 14, 9), want: 'Using Vokra since December 14, 2026 — 1 day so far' },
    { firstUse: new Date(2026, 11, 11, 12), want: 'Using Vokra since December 11, 2026 — 3 days so far' },
  ])('$want', async ({ firstUse, want }) => {
    const store: Record<string, unknown> = { userStats: { totalWords: 0, totalSessions: 0, firstUsedAt: firstUse.getTime() } };
    installFakeBridge('main')
      .handle('store_get', (a) => store[(a as { key: string }).key] ?? null)
      .answer('history_list', []);
    act(() => view.root.render(<UsageStatsPage />));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(view.host.querySelector('[data-testid=usage-since]')?.textContent).toBe(want);
  });
});
