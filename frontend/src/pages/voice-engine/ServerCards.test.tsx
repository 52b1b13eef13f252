// The address notice after "Save and test": a server that nothing answered
// at is unreachable; one that answered, but not as a companion does, failed
// the check and is never called unreachable.

import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStore } from '../../cleanup/memoryStore';
import { setLanguage } from '../../i18n';
import { mountPerTest, waitUntil } from '../../testing/mount';
import { ServerAddressCard } from './ServerCards';

const view = mountPerTest();
afterEach(() => vi.unstubAllGlobals());

const ADDRESS = 'http://127.0.0.1:9';
// The health answer of each case, as a browser's fetch gives it.
const ANSWERS: Record<string, () => Promise<Response>> = {
  stopped: () => Promise.reject(new TypeError('Failed to fetch')),
  'answering with an error': async () => new Response('{}', { status: 503 }),
  'of another kind': async () => new Response('<!doctype html><title>Router</title>', { status: 200, headers: { 'content-type': 'text/html' } }),
};

async function noticeFor(answer: string): Promise<string> {
  installMemoryStore();
  vi.stubGlobal('fetch', vi.fn((url: string) => (String(url).endsWith('/healthz') ? ANSWERS[answer]() : Promise.reject(new TypeError('Failed to fetch')))));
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
