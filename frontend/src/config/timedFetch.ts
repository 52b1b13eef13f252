// Every request a page makes to the companion server or an upload target
// ends: a peer that accepts and never answers, or stops halfway through its
// answer, fails the request after its limit instead of leaving the page busy
// for ever. The limit covers reading the answer as well, so `read` runs
// inside it; the request is aborted when the limit passes.

import { TextError } from '../errors/textError';

/** Health checks, as the status check of the diagnostics page has always bounded them. */
export const HEALTH_TIMEOUT_MS = 5_000;
/** Small JSON requests: hotwords, feedback, withdrawing a correction. */
export const REQUEST_TIMEOUT_MS = 15_000;
/** Uploads of a recording or a diagnostics archive (at most a few tens of MB). */
export const UPLOAD_TIMEOUT_MS = 120_000;

/** The failure of a request over its limit; the error classifiers read its English text as a time-out. */
export const timeoutError = (ms: number) => new TextError('failure.requestTimedOut', { ms });

export async function fetchWithin<T>(
  url: string,
  init: RequestInit,
  ms: number,
  read: (response: Response) => Promise<T>,
  fetcher: typeof fetch = fetch,
): Promise<T> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      reject(timeoutError(ms));
      controller.abort();
    }, ms);
  });
  try {
    // The race settles even with a fetcher that ignores the abort.
    return await Promise.race([fetcher(url, { ...init, signal: controller.signal }).then(read), expired]);
  } finally {
    clearTimeout(timer);
  }
}
