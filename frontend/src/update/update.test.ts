import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { checkSources, readManifest, resolveDownloadPath } from './manifest';
import { selectNotice } from './notice';
import { UpdateNotificationPublisher, type NotificationData } from './notificationPublisher';
import {
  checkNow,
  configureUpdateServiceForTests,
  installPendingUpdate,
  readUpdateState,
  resetUpdateState,
  startUpdateService,
  type UpdateState,
} from './updateService';
import { compareVersions, wholePart } from './versions';

type Answer = { status: number; body?: unknown };
function fetcherOf(answers: Record<string, Answer>) {
  const seen: string[] = [];
  const fetcher = async (url: string) => {
    seen.push(url);
    const a = answers[url];
    if (!a) throw new Error('connection refused');
    return new Response(JSON.stringify(a.body ?? {}), { status: a.status });
  };
  return { fetcher, seen };
}

const SERVER = 'https://127.0.0.1:9443';
const OFFICIAL = 'https://updates.example';
const manifestUrl = (s: string) => `${s}/api/desktop-updates/linux/x64/manifest`;

describe('versions', () => {
  it.each([
    ['0.2.6', '0.2.5', 1],
    ['0.2.5', '0.2.5', 0],
    ['0.10.0', '0.9.9', 1],
    ['1', '1.0.0', 0],
    ['0.3-beta', '0.3', 0],
  ])('%s against %s', (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign));
  it('notices read whole parts', () => expect(compareVersions('0.3-beta', '0.3', wholePart)).toBeLessThan(0));
});

describe('manifest', () => {
  it('resolves only paths on the server itself', () => {
    expect(resolveDownloadPath(SERVER, '/files/v.run')).toBe(`${SERVER}/files/v.run`);
    expect(resolveDownloadPath(SERVER, '//evil.example/v.run')).toBeNull();
    expect(resolveDownloadPath(SERVER, 'https://evil.example/v.run')).toBeNull();
  });

  it('404 is no update without error, 500 is an error, an elsewhere path is refused', async () => {
    const a = fetcherOf({ [manifestUrl(SERVER)]: { status: 404 } });
    expect(await readManifest(SERVER, '0.2.5', a.fetcher)).toMatchObject({ latestVersion: null, error: null });
    const b = fetcherOf({ [manifestUrl(SERVER)]: { status: 500 } });
    expect((await readManifest(SERVER, '0.2.5', b.fetcher)).error).toBe('HTTP 500');
    const c = fetcherOf({ [manifestUrl(SERVER)]: { status: 200, body: { version: '0.3.0', download_path: '//evil/v.run' } } });
    expect(await readManifest(SERVER, '0.2.5', c.fetcher)).toMatchObject({
      hasUpdate: true,
      downloadUrl: null,
      error: 'manifest download_path is not on this server',
    });
  });

  it('falls back to the built-in source when the custom one has no version', async () => {
    const f = fetcherOf({
      [manifestUrl(SERVER)]: { status: 200, body: {} },
      [manifestUrl(OFFICIAL)]: { status: 200, body: { version: '0.4.0', download_path: '/v.run' } },
    });
    const r = await checkSources(SERVER, OFFICIAL, '0.2.5', f.fetcher);
    expect(r.sourceUrl).toBe(OFFICIAL);
    expect(r.downloadUrl).toBe(`${OFFICIAL}/v.run`);
  });
});

describe('update service', () => {
  let bridge: FakeBridge;
  let idle = true;
  let stored: Record<string, unknown>;

  beforeEach(() => {
    bridge = installFakeBridge();
    stored = {};
    idle = true;
    const arg = (a: unknown) => a as { key: string; value?: unknown };
    bridge.handle('store_get', (a) => stored[arg(a).key] ?? null);
    bridge.handle('store_set', (a) => void (stored[arg(a).key] = arg(a).value));
  });
  afterEach(() => uninstallFakeBridge());

  const configure = (answers: Record<string, Answer>) =>
    configureUpdateServiceForTests({
      currentVersion: () => '0.2.5',
      source: () => SERVER,
      official: () => SERVER,
      fetcher: fetcherOf(answers).fetcher,
      recorderIdle: () => idle,
      setInterval: () => 1,
      clearInterval: () => undefined,
    });

  it('downloads a newer package with its digest and signature and keeps it pending', async () => {
    configure({ [manifestUrl(SERVER)]: { status: 200, body: { version: '0.3.0', download_path: '/f/v.run', sha512: 'S', signature: 'G', size: 1234 } } });
    bridge.handle('download_update', () => '/tmp/vokra-0/vokra-update/v.run');
    await checkNow();
    // The version goes along: the signature must name it, and the size bounds the download.
    expect(bridge.callsOf('download_update')).toEqual([{ url: `${SERVER}/f/v.run`, sha512: 'S', signature: 'G', version: '0.3.0', size: 1234 }]);
    expect(stored.pendingUpdate).toEqual({ version: '0.3.0', filePath: '/tmp/vokra-0/vokra-update/v.run', sha512: 'S', signature: 'G' });
    expect(readUpdateState()).toMatchObject({ phase: 'idle', downloadPercent: 100, error: null });
    await checkNow();
    expect(bridge.callsOf('download_update')).toHaveLength(1);  // already on disk
  });

  it('a change of source forgets the package and the check of the old one; the next check asks the new one', async () => {
    const other = 'https://127.0.0.1:9444';
    let source = SERVER;
    const f = fetcherOf({
      [manifestUrl(SERVER)]: { status: 200, body: { version: '0.3.0', download_path: '/f/v.run', sha512: 'S' } },
      [manifestUrl(other)]: { status: 200, body: { version: '0.2.5' } },
    });
    configureUpdateServiceForTests({ currentVersion: () => '0.2.5', source: () => source, official: () => SERVER, fetcher: f.fetcher });
    bridge.handle('download_update', () => '/tmp/v.run');
    await checkNow();
    expect(readUpdateState().pending?.version).toBe('0.3.0');
    source = other;
    await resetUpdateState();
    expect(readUpdateState()).toMatchObject({ pending: null, versionInfo: null, checkedAt: null, downloadPercent: 0 });
    expect(stored.pendingUpdate).toBeNull();
    const result = await checkNow();
    expect(f.seen.at(-1)).toBe(manifestUrl(other));
    expect(result).toMatchObject({ hasUpdate: false, sourceUrl: other });
  });

  it('a refused download is kept as the error and nothing is pending', async () => {
    configure({ [manifestUrl(SERVER)]: { status: 200, body: { version: '0.3.0', download_path: '/f/v.run', sha512: 'S' } } });
    bridge.fail('download_update', 'Update package signature is missing or invalid');
    await checkNow();
    expect(readUpdateState()).toMatchObject({ phase: 'idle', pending: null, error: 'Update package signature is missing or invalid' });
    expect(stored.pendingUpdate).toBeUndefined();
  });

  it.each([
    ['no longer newer', { version: '0.2.5', filePath: '/p', sha512: 'S' }, true, null],
    ['fails verification', { version: '0.3.0', filePath: '/p', sha512: 'S' }, false, null],
    ['verifies', { version: '0.3.0', filePath: '/p', sha512: 'S', signature: 'G' }, true, '0.3.0'],
  ])('a package from an earlier run that %s', async (_name, pending, verifies, kept) => {
    configure({});
    stored.pendingUpdate = pending;
    bridge.handle('verify_update_package', () => verifies);
    await startUpdateService();
    expect(readUpdateState().pending?.version ?? null).toBe(kept);
    if (kept === null) expect(stored.pendingUpdate).toBeNull();
    else expect(bridge.callsOf('verify_update_package')).toEqual([{ filePath: '/p', sha512: 'S', signature: 'G', version: kept }]);
  });

  it('install waits for the recorder and reports a failed launch', async () => {
    configure({});
    stored.pendingUpdate = { version: '0.3.0', filePath: '/p', sha512: 'S', signature: 'G' };
    bridge.handle('verify_update_package', () => true);
    await startUpdateService();
    idle = false;
    await installPendingUpdate();
    expect(bridge.callsOf('install_downloaded_update')).toHaveLength(0);
    expect(readUpdateState().installError).toBe('update.finishRecording');
    idle = true;
    bridge.fail('install_downloaded_update', 'The installer does not match the downloaded update');
    await installPendingUpdate();
    expect(bridge.callsOf('install_downloaded_update')).toEqual([{ filePath: '/p', relaunch: true }]);
    expect(readUpdateState()).toMatchObject({ phase: 'idle', installError: 'The installer does not match the downloaded update' });
  });
});

describe('notification publisher', () => {
  const pendingState = (version: string | null, extra: Partial<UpdateState> = {}): UpdateState => ({
    phase: 'idle',
    versionInfo: null,
    checkedAt: null,
    pending: version ? { version, filePath: '/p', sha512: 'S', signature: 'G' } : null,
    downloadPercent: 100,
    error: null,
    installError: null,
    ...extra,
  });

  function setup() {
    let now = 1_000_000;
    let idle = true;
    let state = pendingState('0.3.0');
    const sent: Array<{ revision: number; data: NotificationData | null }> = [];
    const installs: number[] = [];
    const p = new UpdateNotificationPublisher({
      now: () => now,
      recorderIdle: () => idle,
      currentVersion: () => '0.2.5',
      theme: () => 'light',
      locale: () => 'en',
      readState: () => state,
      install: async () => void installs.push(now),
      send: async (s) => void sent.push(s),
    });
    return {
      p,
      sent,
      installs,
      at: (t: number) => (now = 1_000_000 + t),
      setIdle: (v: boolean) => (idle = v),
      setState: (s: UpdateState) => (state = s),
    };
  }

  it('shows only after two idle seconds, hides during dictation, and revisions grow', async () => {
    const s = setup();
    s.p.tick();
    s.at(1999);
    s.p.tick();
    await s.p.flushed();
    expect(s.sent.map((x) => x.data)).toEqual([null]);
    s.at(2000);
    s.p.tick();
    await s.p.flushed();
    s.setIdle(false);
    s.at(2500);
    s.p.tick();
    await s.p.flushed();
    expect(s.sent.map((x) => x.data?.version ?? null)).toEqual([null, '0.3.0', null]);
    expect(s.sent.map((x) => x.revision)).toEqual([1_000_001, 1_000_002, 1_000_003]);
    // Publications overtaken before they went out are skipped: the window keeps the newest.
    s.setIdle(true);
    s.p.tick(1_000_000 + 2600);
    await s.p.flushed();
    const before = s.sent.length;
    s.p.tick(1_000_000 + 4700);
    s.setIdle(false);
    s.p.tick(1_000_000 + 4800);
    await s.p.flushed();
    expect(s.sent.slice(before)).toEqual([{ revision: 1_000_005, data: null }]);
  });

  it('later hides that version only; install needs an idle recorder', async () => {
    const s = setup();
    s.p.tick();
    s.at(3000);
    s.p.tick();
    await s.p.act({ action: 'later', version: '0.3.0' });
    await s.p.flushed();
    expect(s.sent.at(-1)?.data).toBeNull();
    s.setState(pendingState('0.4.0'));
    s.p.tick();
    await s.p.flushed();
    expect(s.sent.at(-1)?.data?.version).toBe('0.4.0');
    await s.p.act({ action: 'install', version: '0.3.0' });  // not the pending one
    s.setIdle(false);
    await s.p.act({ action: 'install', version: '0.4.0' });
    expect(s.installs).toHaveLength(0);
    s.setIdle(true);
    await s.p.act({ action: 'install', version: '0.4.0' });
    expect(s.installs).toHaveLength(1);
  });

  it('a failed send is repeated on the next tick', async () => {
    let fail = true;
    const sent: unknown[] = [];
    const p = new UpdateNotificationPublisher({
      now: () => 0,
      recorderIdle: () => true,
      currentVersion: () => '0.2.5',
      theme: () => 't',
      locale: () => 'en',
      readState: () => pendingState(null),
      install: async () => undefined,
      send: async (snap) => {
        if (fail) throw new Error('bridge down');
        sent.push(snap);
      },
    });
    p.tick();
    await p.flushed();
    fail = false;
    p.tick();
    await p.flushed();
    expect(sent).toEqual([{ revision: 2, data: null }]);
  });
});

describe('notice', () => {
  const base = { id: 'n1', title: 'Hello', level: 'info', body: 'B' };
  const now = Date.parse('2026-06-01T00:00:00Z');
  it.each([
    ['valid', base, true],
    ['level error', { ...base, level: 'error' }, false],
    ['empty title', { ...base, title: '' }, false],
    ['french translation', { ...base, translations: { fr: { title: 'x' } } }, false],
    ['too old a program', { ...base, minVersion: '0.3.0' }, false],
    ['too new a program', { ...base, maxVersion: '0.2.4' }, false],
    ['inside the version window', { ...base, minVersion: '0.2.5', maxVersion: '0.2.5' }, true],
    ['not started', { ...base, startAt: '2026-07-01T00:00:00Z' }, false],
    ['ended', { ...base, endAt: '2026-05-01T00:00:00Z' }, false],
    ['unparsable times are ignored', { ...base, startAt: 'soon', endAt: 'later' }, true],
    ['dismissed', { ...base, id: 'gone' }, false],
    ['dismissed but not dismissible', { ...base, id: 'gone', dismissible: false }, true],
  ])('%s', (_name, raw, shown) => {
    expect(selectNotice(raw, '0.2.5', 'en', now, ['gone']) !== null).toBe(shown);
  });
  it('takes the translation and shows only https links', () => {
    const n = selectNotice(
      { ...base, linkUrl: 'http://example.com', translations: { 'zh-CN': { title: '你好', body: '正文' } } },
      '0.2.5',
      'zh-CN',
      now,
      [],
    );
    expect(n).toMatchObject({ title: '你好', body: '正文', linkUrl: null });
    expect(selectNotice({ ...base, linkUrl: 'https://example.com/' }, '0.2.5', 'en', now, [])?.linkUrl).toBe('https://example.com/');
  });
});
