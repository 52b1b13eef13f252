// No test talks to a companion server it did not start: one running on the
// default address (a developer's own, or another suite's beside this one)
// would change what the pages under test show. To them nothing listens there.
import { getDefaultBackendBaseUrl } from '../config/runtimeConfig';

const defaultOrigin = new URL(getDefaultBackendBaseUrl()).origin;
const realFetch = globalThis.fetch;

const urlOf = (input: RequestInfo | URL) => (typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);

globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
  let origin = '';
  try {
    origin = new URL(urlOf(input)).origin;
  } catch {
    // A relative or broken address is the real fetch's to judge.
  }
  if (origin === defaultOrigin) return Promise.reject(new TypeError('Failed to fetch'));
  return realFetch(input, init);
};
