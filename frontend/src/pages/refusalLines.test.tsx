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
import { AboutPage } from './about/AboutPage';
import { GeneralSettingsPage } from './settings/GeneralSettingsPage';
import { configureUpdateServiceForTests } from '../update/updateService';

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
    said: '无法把导出写入 /home/u/out.json：没有权限',
  },
  {
    place: 'the history export',
    page: () => <HistoryPage />,
    refuse: (fake: ReturnType<typeof installMemoryStore>['fake']) =>
      fake.answer('history_list', []).answer('history_count', 0).answer('shell:dialog.save', '/home/u/out.json').fail('save_history_export', DENIED),
    act: () => click('history-export'),
    line: 'export-line',
    said: '无法把导出写入 /home/u/out.json：没有权限',
  },
  {
    place: 'the program log on the diagnostics page',
    page: () => <DiagnosticsPage />,
    refuse: (fake: ReturnType<typeof installMemoryStore>['fake']) =>
      fake.fail('read_log_file', 'Failed to read /home/u/.local/share/vokra/logs/vokra.log: Permission denied (os error 13)'),
    act: async () => undefined,
    line: 'native-log-error',
    said: /没有权限/,
  },
  {
    place: 'a web link on the about page, with a desktop opener that failed',
    page: () => <AboutPage />,
    refuse: (fake: ReturnType<typeof installMemoryStore>['fake']) =>
      fake.fail('shell:opener.open', 'Failed to open link: https://github.com/vokra-app/vokra (xdg-open ended with code 3)'),
    act: () => act(async () => [...view.host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.includes('GitHub'))!.click()),
    line: 'open-link-failure',
    said: '无法打开链接 https://github.com/vokra-app/vokra：xdg-open 以代码 3 结束',
  },
  {
    place: 'the start-at-login switch, its folder not writable',
    page: () => <GeneralSettingsPage />,
    refuse: (fake: ReturnType<typeof installMemoryStore>['fake']) =>
      fake.answer('get_auto_launch', false).fail('set_auto_launch', 'autostart: cannot create /home/u/.config/autostart: Permission denied (os error 13)'),
    act: async () => {
      await waitUntil(() => view.host.querySelector('[data-testid=auto-launch] button, button[data-testid=auto-launch]') !== null, 'the switch');
      await act(async () => view.host.querySelector<HTMLButtonElement>('[data-testid=auto-launch] button, button[data-testid=auto-launch]')!.click());
    },
    line: 'setting-error',
    said: '登录时启动：无法创建 /home/u/.config/autostart：没有权限',
  },
];

describe('a refusal shown on a page', () => {
  it.each(PLACES)('$place is an error in the error style', async ({ page, refuse, act: run, line, said }) => {
    setLanguage('zh-CN');
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')));
    const { fake } = installMemoryStore();
    refuse(fake);
    act(() => view.root.render(page()));
    await run();
    const shown = () => view.host.querySelector(`[data-testid=${line}]`);
    await waitUntil(() => shown() !== null, `the refusal in ${line}`);
    expect(shown()!.textContent).toMatch(said);
    expect(shown()!.className).toMatch(/\bfield-error\b/);
    expect(shown()!.className).not.toMatch(/\bmuted\b/);
    expect(shown()!.getAttribute('role')).toBe('alert');
  });
});

// A check for updates that failed says why under its status, in the error
// style, in the page's language.
describe('a failed check for updates', () => {
  const jsonAnswer = (status: number, body: string) => () => Promise.resolve(new Response(body, { status, headers: { 'Content-Type': 'application/json' } }));
  it.each([
    ['a server error', jsonAnswer(500, '{}'), '更新服务器返回了 HTTP 500', 'The update server answered HTTP 500'],
    ['nothing answering', () => Promise.reject(new TypeError('Failed to fetch')), '没有连上：那个地址没有应答。', "Couldn't connect: nothing answered at that address."],
    ['a page that is no manifest', jsonAnswer(200, '<html>'), '更新服务器的应答不是可读的更新清单', "The update server's answer is not a readable update manifest"],
    ['a download on another server', jsonAnswer(200, '{"version":"99.0.0","download_path":"//evil.example/v.deb"}'),
      '更新清单里的下载地址不在这台服务器上，没有下载', 'The update manifest points to a download on another server, so nothing was downloaded'],
  ])('%s', async (_name, answer, chinese, english) => {
    configureUpdateServiceForTests({ fetcher: answer, currentVersion: () => '0.2.5', source: () => 'http://127.0.0.1:9', official: () => 'http://127.0.0.1:9' });
    installMemoryStore();
    for (const [language, said] of [['zh-CN', chinese], ['en', english]] as const) {
      setLanguage(language);
      act(() => view.root.render(<AboutPage />));
      await click('update-check');
      const shown = () => view.host.querySelector('[data-testid=update-error]');
      await waitUntil(() => shown()?.textContent === said, `the reason in ${language}`);
      expect(view.host.querySelector('[data-testid=update-status]')!.textContent).toBe(language === 'en' ? "Couldn't check for updates" : '检查更新失败');
      expect(shown()!.className).toMatch(/\bfield-error\b/);
      expect(shown()!.getAttribute('role')).toBe('alert');
    }
  });
});
