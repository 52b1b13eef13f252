import { afterEach, describe, expect, it, vi } from 'vitest';
import { fetchWithin } from './timedFetch';

afterEach(() => vi.useRealTimers());

describe('fetchWithin', () => {
  it('ends a request that gets no answer, or an answer that stops halfway, and aborts it', async () => {
    vi.useFakeTimers();
    const never = new Promise<never>(() => undefined);
    const cases: Array<[string, typeof fetch]> = [
      ['no answer', (() => never) as unknown as typeof fetch],
      ['a body that never ends', (async () => ({ json: () => never }) as unknown as Response) as typeof fetch],
    ];
    for (const [what, fetcher] of cases) {
      let signal: AbortSignal | undefined;
      const spy = vi.fn((url: string, init: RequestInit) => ((signal = init.signal ?? undefined), fetcher(url, init)));
      const pending = fetchWithin('http://peer/x', {}, 5000, (r) => r.json(), spy as unknown as typeof fetch);
      const outcome = expect(pending).rejects.toThrow('Request timed out after 5000 ms');
      await vi.advanceTimersByTimeAsync(4999);
      expect(signal?.aborted, what).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await outcome;
      expect(signal?.aborted, what).toBe(true);
    }
  });

  it('hands on a prompt answer and its failures unchanged', async () => {
    const answer = (async () => new Response('{"ok":1}')) as typeof fetch;
    await expect(fetchWithin('http://peer/x', {}, 5000, (r) => r.json(), answer)).resolves.toEqual({ ok: 1 });
    const refused = (async () => {
      throw new TypeError('Failed to fetch');
    }) as typeof fetch;
    await expect(fetchWithin('http://peer/x', {}, 5000, (r) => r.json(), refused)).rejects.toThrow('Failed to fetch');
  });
});
