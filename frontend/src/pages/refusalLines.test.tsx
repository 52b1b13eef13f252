// A refusal a page shows is drawn as an error (red, read out at once), never
// in the grey of a neutral note: every line that tells an outcome, each with
// its command refused by the system, in Chinese.

import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStore } from '../cleanup/memoryStore';
import { setLanguage } from '../i18n';
import { mountPerTest, waitUntil } from '../testing/mount';
import { DiagnosticsPage } from './diagnostics/DiagnosticsPage';
import { HistoryPage } from './history/HistoryPage';
import { HotwordsPage } from './hotwords/HotwordsPage';

const view = mountPerTest();
afterEach(() => {
  vi.unstubAllGlobals();
  setLanguage('zh-CN');
});

const DENIED = 'Failed to write the export to /home/u/out.json: Permission denied (os error 13)';
const click = (testId: string) => act(async () => view.host.querySelector<HTMLButtonElement>(`[data-testid=${testId}]`)!.click());

const PLACES = [
  {
    place: 'the hotword export',
    page: () => <HotwordsPage />,
    refuse: (fake: ReturnType<typeof installMemoryStore>['fake']) =>
      fake.answer('shell:dialog.save', '/home/u/out.json').fail('save_text_export', DENIED),
    act: () => click('hotword-export'),
    line: 'export-line',
  },
  {
    place: 'the history export',
    page: () => <HistoryPage />,
    refuse: (fake: ReturnType<typeof installMemoryStore>['fake']) =>
      fake.answer('history_list', []).answer('history_count', 0).answer('shell:dialog.save', '/home/u/out.json').fail('save_history_export', DENIED),
    act: () => click('history-export'),
    line: 'export-line',
  },
  {
    place: 'the program log on the diagnostics page',
    page: () => <DiagnosticsPage />,
    refuse: (fake: ReturnType<typeof installMemoryStore>['fake']) =>
      fake.fail('read_log_file', 'Failed to read /home/u/.local/share/vokra/logs/vokra.log: Permission denied (os error 13)'),
    act: async () => undefined,
    line: 'native-log-error',
  },
];

describe('a refusal shown on a page', () => {
  it.each(PLACES)('$place is an error in the error style', async ({ page, refuse, act: run, line }) => {
    setLanguage('zh-CN');
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')));
    const { fake } = installMemoryStore();
    refuse(fake);
    act(() => view.root.render(page()));
    await run();
    const shown = () => view.host.querySelector(`[data-testid=${line}]`);
    await waitUntil(() => /没有权限/.test(shown()?.textContent ?? ''), `the refusal in ${line}`);
    expect(shown()!.className).toMatch(/\bfield-error\b/);
    expect(shown()!.className).not.toMatch(/\bmuted\b/);
    expect(shown()!.getAttribute('role')).toBe('alert');
  });
});
