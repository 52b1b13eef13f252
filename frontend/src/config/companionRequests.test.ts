import { afterEach, describe, expect, it, vi } from 'vitest';
import { fetchBackendJson } from './companionRequests';

afterEach(() => vi.unstubAllGlobals());

describe('fetchBackendJson', () => {
  it('reads JSON from the server address and rejects a non-OK status', async () => {
    const fetchMock = vi.fn(async (url: string) =>
      url.endsWith('/healthz') ? new Response('{"ok":true}', { status: 200 }) : new Response('nope', { status: 503 }),
    );
    vi.stubGlobal('fetch', fetchMock);
    expect(await fetchBackendJson('/healthz')).toEqual({ ok: true });
    expect(fetchMock.mock.calls[0][0]).toBe('http://127.0.0.1:8787/healthz');
    await expect(fetchBackendJson('/api/notice')).rejects.toThrow('API error: 503');
  });
});
