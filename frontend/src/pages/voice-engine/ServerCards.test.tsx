// The address notice after "Save and test": a server that nothing answered
// at is unreachable; one that answered, but not as a companion does, failed
// the check and is never called unreachable.

import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStore } from '../../cleanup/memoryStore';
import { setLanguage } from '../../i18n';
import { mountPerTest, waitUntil } from '../../testing/mount';
import { ServerAddressCard } from './ServerCards';
import { CompanionConnection } from '../../recorder/companionConnection';
import { FakeSocket } from '../../recorder/fakeSocket';

// The page's one connection to the companion server, with sockets the test
// opens; `to` is the address its next socket goes to.
const page = vi.hoisted(() => ({ connection: null as unknown, to: '' }));
vi.mock('../../recorder', async (actual) => ({
  ...(await actual<typeof import('../../recorder')>()),
  getCompanionConnection: () => page.connection,
}));

const view = mountPerTest();
afterEach(() => {
  vi.unstubAllGlobals();
  act(() => (page.connection as CompanionConnection | null)?.disconnect('test'));
  page.connection = null;
});

const ADDRESS = 'http://127.0.0.1:9';
// The health answer of each case, as a browser's fetch gives it.
const ANSWERS: Record<string, () => Promise<Response>> = {
  stopped: () => Promise.reject(new TypeError('Failed to fetch')),
  'answering with an error': async () => new Response('{}', { status: 503 }),
  'of another kind': async () => new Response('<!doctype html><title>Router</title>', { status: 200, headers: { 'content-type': 'text/html' } }),
};

// A web server whose answers the browser hides from the pages: asked without
// CORS, it answers; asked as the pages ask, the browser fails the request.
const hiding = (_url: string, init?: RequestInit) =>
  init?.mode === 'no-cors' ? Promise.resolve(new Response(null, { status: 200 })) : Promise.reject(new TypeError('Failed to fetch'));

async function noticeFor(answer: string): Promise<string> {
  installMemoryStore();
  vi.stubGlobal('fetch', vi.fn((url: string, init?: RequestInit) =>
    answer === 'hiding its answers' ? hiding(url, init) : String(url).endsWith('/healthz') ? ANSWERS[answer]() : Promise.reject(new TypeError('Failed to fetch'))));
  act(() => view.root.render(<ServerAddressCard />));
  const field = view.host.querySelector<HTMLInputElement>('[data-testid=server-address]')!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, ADDRESS);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => view.host.querySelector<HTMLButtonElement>('[data-testid=save-address]')!.click());
  const notice = () => view.host.querySelector('[data-testid=address-notice]')?.textContent ?? '';
  await waitUntil(() => notice() !== '', 'the notice');
  return notice();
}

describe('the address notice after a failed check', () => {
  it.each([
    ['en', 'stopped', /^Address saved, but it isn't reachable: Couldn't reach that address\./],
    ['zh-CN', 'stopped', /^地址已保存，但连不上：连不上这个地址。/],
    ['en', 'answering with an error', /^Address saved, but the connection check failed: Server error \(HTTP 503\)\./],
    ['zh-CN', 'answering with an error', /^地址已保存，但连接检测未通过：服务器内部错误（HTTP 503）。/],
    ['en', 'of another kind', /^Address saved, but the connection check failed: That address responds, but there's no Vokra service on it\./],
    ['zh-CN', 'of another kind', /^地址已保存，但连接检测未通过：地址能连通，但上面没有 Vokra 服务。/],
  ])('%s, a server %s', async (language, answer, said) => {
    setLanguage(language);
    expect(await noticeFor(answer)).toMatch(said);
  });
});

// The server was down when its address was saved, and comes back. Only a
// connection to that address made after the check answers the failure: the
// old address's socket coming back, or one to the saved address that was
// open before the check failed, leave it standing.
// The reason under a notice is a line of its own: a sentence in English,
// though the same reason starts in lower case inside other messages.
describe('the reason under an address notice', () => {
  it.each([
    ['en', 'The address answers, but does not let the pages read it (no CORS headers)'],
    ['zh-CN', '这个地址有回应，但不让页面读取它的回答（没有跨域许可）'],
  ])('%s', async (language, reason) => {
    setLanguage(language);
    await noticeFor('hiding its answers');
    expect(view.host.querySelector('[data-testid=address-notice] .notice-detail')?.textContent).toBe(reason);
  });
});

describe('the address notice once a server that failed its check comes back', () => {
  const OLD = 'ws://127.0.0.1:8/ws/transcribe';
  const SAVED = 'ws://127.0.0.1:9/ws/transcribe';
  it.each([
    ['en', 'the saved address, after the check', SAVED, ['notice success', 'Backend connected']],
    ['zh-CN', 'the saved address, after the check', SAVED, ['notice success', '后端已连接']],
    ['en', 'the old address', OLD, ['notice error', expect.stringMatching(/^Address saved, but it isn't reachable/)]],
    ['zh-CN', 'the old address', OLD, ['notice error', expect.stringMatching(/^地址已保存，但连不上/)]],
  ])('%s, a connection to %s', async (language, _case, to, shown) => {
    setLanguage(language);
    FakeSocket.created = [];
    const connection = new CompanionConnection({ createSocket: (url) => new FakeSocket(url), url: () => page.to });
    page.connection = connection;
    await noticeFor('stopped');
    const notice = () => view.host.querySelector('[data-testid=address-notice]');
    expect(notice()?.className).toBe('notice error');
    page.to = to;
    act(() => void connection.connect({}).catch(() => undefined));
    expect(notice()?.className).toBe('notice error');
    act(() => FakeSocket.latest().open());
    // An open socket alone is no companion: any server takes an upgrade.
    expect(notice()?.className).toBe('notice error');
    act(() => FakeSocket.latest().receive({ type: 'ready', capabilities: {} }));
    expect([notice()?.className, notice()?.textContent]).toEqual(shown);
  });

  it('a server that answered as something else stays failed whatever connects later', async () => {
    setLanguage('en');
    FakeSocket.created = [];
    const connection = new CompanionConnection({ createSocket: (url) => new FakeSocket(url), url: () => page.to });
    page.connection = connection;
    await noticeFor('of another kind');
    const notice = () => view.host.querySelector('[data-testid=address-notice]');
    page.to = SAVED;
    act(() => void connection.connect({}).catch(() => undefined));
    act(() => FakeSocket.latest().open());
    act(() => FakeSocket.latest().receive({ type: 'pong' }));
    expect(notice()?.className).toBe('notice error');
  });

  it('a socket to the saved address that opened before the check failed leaves the failure standing', async () => {
    setLanguage('en');
    FakeSocket.created = [];
    const connection = new CompanionConnection({ createSocket: (url) => new FakeSocket(url), url: () => page.to });
    page.connection = connection;
    page.to = SAVED;
    act(() => void connection.connect({}).catch(() => undefined));
    act(() => FakeSocket.latest().open());
    await noticeFor('stopped');
    const notice = () => view.host.querySelector('[data-testid=address-notice]');
    expect(notice()?.className).toBe('notice error');
    // It drops and the same socket's address is connected again: now it counts.
    act(() => FakeSocket.latest().drop());
    act(() => void connection.connect({}).catch(() => undefined));
    expect(notice()?.className).toBe('notice error');
    act(() => FakeSocket.latest().open());
    act(() => FakeSocket.latest().receive({ type: 'pong' }));
    expect(notice()?.textContent).toBe('Backend connected');
  });
});
