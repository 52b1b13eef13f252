// The companion server's address, kept in memory once read from the store.

import { invoke } from '../bridge/core';

// The server's own default listen address.
const DEFAULT_BACKEND_BASE_URL = 'http://127.0.0.1:8787';

let current = DEFAULT_BACKEND_BASE_URL;

export function normaliseBaseUrl(value: string): string {
  return value.trim().replace(/\/+$/, '');
}

export function getDefaultBackendBaseUrl(): string {
  return DEFAULT_BACKEND_BASE_URL;
}

export function getBackendBaseUrl(): string {
  return current;
}

/** Reads `backendBaseUrl` straight from the store; the client's defaults table does not apply. */
export async function initRuntimeConfig(): Promise<string> {
  try {
    const stored = await invoke<unknown>('store_get', { key: 'backendBaseUrl' });
    const url = typeof stored === 'string' ? normaliseBaseUrl(stored) : '';
    current = url || DEFAULT_BACKEND_BASE_URL;
  } catch (error) {
    console.warn('[runtime-config] backendBaseUrl unreadable, using the built-in address:', error);
    current = DEFAULT_BACKEND_BASE_URL;
  }
  return current;
}
