import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../i18n';
import { CHECK_EVERY_MS, FIRST_CHECK_MS, HOUR_MS, isDue, WebDavScheduler, webdavErrorText, type SchedulerDeps, type WebDavBackupResult } from './webdavSync';

const RESULT: WebDavBackupResult = { fileName: 'vokra-backup-x.zip', bytes: 10, includeHistory: false, includeAudio: false, finishedAt: 0, pruned: 0 };

describe('webdavErrorText', () => {
  beforeEach(() => setLanguage('en'));
  it.each([
    ['WEBDAV_URL_INSECURE', 'Plain http is not supported: WebDAV uses basic authentication, so the password would be sent in the clear. Use https instead.'],
    [' WEBDAV_UNAUTHORIZED ', 'The server rejected the account or password. Nutstore requires an app password (Account Info → Security), not your login password.'],
    ['WEBDAV_URL_USERINFO', 'The address cannot contain an account or password; enter them in Account and Password instead.'],
    ['MKCOL failed: error sending request for url (https://Dav.Example:8443/x)', "Can't reach Dav.Example. Check your network and try again."],
    ['PROPFIND FAILED: Error Sending Request For Url (HTTP://h/x)', "Can't reach h. Check your network and try again."],
    ['PUT failed (HTTP 507) full', 'PUT failed (HTTP 507) full'],
    ['WEBDAV_SOMETHING_NEW', 'WEBDAV_SOMETHING_NEW'],
  ])('%s', (raw, shown) => expect(webdavErrorText(raw)).toBe(shown));

  // A request that got no answer: English as the native layer wrote it, the
  // step in Chinese, the transport's own words as they came.
  it.each([
    ['GET failed: error reading response body for url (https://dav.example/v.zip): Connection reset by peer',
      '下载失败：读取 https://dav.example/v.zip 的响应内容时出错：Connection reset by peer'],
    ['Upload failed: the address cannot be used: it names no host; nothing was sent', '上传失败：这个地址不能使用：没有写主机名；没有发送任何内容'],
    ['MOVE failed: builder error', '移动上传的文件失败：无法构建请求'],
    ['PROPFIND failed: error sending request', '读取文件夹失败：发送请求时出错'],
    ['Authentication failed: bad key', 'Authentication failed: bad key'],
    ['Upload failed because the quota is full', 'Upload failed because the quota is full'],
  ])('%s', (raw, chinese) => {
    expect(webdavErrorText(raw)).toBe(raw);
    setLanguage('zh-CN');
    expect(webdavErrorText(raw)).toBe(chinese);
  });
});

const base = { enabled: true, url: 'https://d/x', username: 'u', password: ' ', intervalHours: 24, lastBackupAt: 0, lastAttemptAt: 0 };

describe('isDue', () => {
  const now = 100 * HOUR_MS;
  it.each([
    ['off', { enabled: false, lastBackupAt: now - 25 * HOUR_MS }, false],
    ['23 h after the last backup', { lastBackupAt: now - 23 * HOUR_MS }, false],
    ['24 h after the last backup', { lastBackupAt: now - 24 * HOUR_MS }, true],
    ['a failed attempt 59 min ago', { lastBackupAt: now - 48 * HOUR_MS, lastAttemptAt: now - 59 * 60_000 }, false],
    ['a failed attempt 61 min ago', { lastBackupAt: now - 48 * HOUR_MS, lastAttemptAt: now - 61 * 60_000 }, true],
    ['an account of spaces', { username: '  ', lastBackupAt: 0 }, false],
    ['interval below an hour counts as one', { intervalHours: 0, lastBackupAt: now - HOUR_MS }, true],
  ])('%s', (_label, patch, due) => expect(isDue({ ...base, ...patch }, now)).toBe(due));
});

describe('WebDavScheduler', () => {
  let store: Record<string, unknown>;
  let clock: number;
  let calls: number;
  let fail: boolean;
  let deps: SchedulerDeps;

  beforeEach(() => {
    vi.useFakeTimers();
    clock = 1_000 * HOUR_MS;
    vi.setSystemTime(clock);
    calls = 0;
    fail = false;
    store = { 'webdav.enabled': true, 'webdav.url': 'https://d/x', 'webdav.username': 'u', 'webdav.password': 'p', 'webdav.intervalHours': 24, 'webdav.lastBackupAt': clock - 23 * HOUR_MS };
    deps = {
      now: () => Date.now(),
      backupNow: async () => {
        calls += 1;
        await new Promise((r) => setTimeout(r, 10));
        if (fail) throw new Error('WEBDAV_UNAUTHORIZED');
        return RESULT;
      },
      read: async (k, fb) => (k in store ? (store[k] as typeof fb) : fb),
      write: async (k, v) => {
        store[k] = v;
      },
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      setInterval: (fn, ms) => setInterval(fn, ms),
    };
  });
  afterEach(() => vi.useRealTimers());

  it('runs once the interval has passed, at the next 15-minute check', async () => {
    const s = new WebDavScheduler(deps);
    await s.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + 10);
    expect(calls).toBe(0);
    await vi.advanceTimersByTimeAsync(HOUR_MS);
    expect(calls).toBe(1);
    expect(store['webdav.lastBackupAt']).toBeGreaterThan(clock);
    await vi.advanceTimersByTimeAsync(4 * CHECK_EVERY_MS);
    expect(calls).toBe(1);
  });

  it('after a failed attempt waits an hour before the schedule tries again', async () => {
    store['webdav.lastBackupAt'] = clock - 48 * HOUR_MS;
    fail = true;
    const s = new WebDavScheduler(deps);
    await s.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + 10);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(HOUR_MS - FIRST_CHECK_MS - CHECK_EVERY_MS);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(2 * CHECK_EVERY_MS);
    expect(calls).toBe(2);
  });

  it('two presses start one backup and share its result', async () => {
    const s = new WebDavScheduler(deps);
    const states: boolean[] = [];
    s.subscribe((st) => states.push(st.running));
    const a = s.run('manual');
    const b = s.run('manual');
    await vi.advanceTimersByTimeAsync(20);
    expect(await a).toBe(await b);
    expect(calls).toBe(1);
    expect(states).toContain(true);
    expect(s.getState().running).toBe(false);
  });
});
