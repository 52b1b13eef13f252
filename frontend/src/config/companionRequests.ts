// The companion server's HTTP requests, at the address in force.

import { checkCompanionHealth } from './companionHealth';
import { getBackendBaseUrl } from './runtimeConfig';
import { fetchWithin, REQUEST_TIMEOUT_MS } from './timedFetch';

/** JSON from the companion server; a non-OK answer rejects with "API error: <status>". */
export async function fetchBackendJson<T = unknown>(path: string, init: RequestInit = {}, timeoutMs = REQUEST_TIMEOUT_MS): Promise<T> {
  return fetchWithin(getBackendBaseUrl() + path, init, timeoutMs, async (response) => {
    if (!response.ok) throw new Error(`API error: ${response.status}`);
    return (await response.json()) as T;
  });
}

export const fetchHotwords = <T = unknown>() => fetchBackendJson<T>('/api/hotwords');
/** The health of the companion server in force, judged; never throws. */
export const fetchHealth = () => checkCompanionHealth(getBackendBaseUrl());
