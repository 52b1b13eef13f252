// The companion server's address, kept in memory once read from the store.

import { invoke } from '../bridge/core';
import { isMisleadingAddress } from './addressCheck';

// The server's own default listen address.
const DEFAULT_BACKEND_BASE_URL = 'http://127.0.0.1:8787';
const SETTING_KEY = 'backendBaseUrl';

let current = DEFAULT_BACKEND_BASE_URL;

/** A refused address; `key` is the dictionary key of the message. */
export class ServerAddressError extends Error {
  constructor(readonly key: 'runtimeConfig.emptyServerUrl' | 'serverAddress.notHttp' | 'serverAddress.misleading') {
    super(key);
    this.name = 'ServerAddressError';
  }
}

export function normaliseBaseUrl(value: string): string {
  return value.trim().replace(/\/+$/, '');
}

const isWebAddress = (url: string) => /^https?:\/\//i.test(url);

export function getDefaultBackendBaseUrl(): string {
  return DEFAULT_BACKEND_BASE_URL;
}

export function getBackendBaseUrl(): string {
  return current;
}

/** Reads `backendBaseUrl` straight from the store; the client's defaults table does not apply. */
export async function initRuntimeConfig(): Promise<string> {
  try {
    current = (await getStoredBackendBaseUrl()) || DEFAULT_BACKEND_BASE_URL;
  } catch (error) {
    console.warn('[runtime-config] backendBaseUrl unreadable, using the built-in address:', error);
    current = DEFAULT_BACKEND_BASE_URL;
  }
  return current;
}

/** The stored address, normalised; empty when none is stored. */
export async function getStoredBackendBaseUrl(): Promise<string> {
  const stored = await invoke<unknown>('store_get', { key: SETTING_KEY });
  return typeof stored === 'string' ? normaliseBaseUrl(stored) : '';
}

/**
 * Makes the address current and stores it. Only http(s) addresses are
 * taken: anything else would otherwise leave the speech and the text around
 * the caret going to a server the user never chose.
 */
export async function setBackendBaseUrl(value: string): Promise<string> {
  const url = normaliseBaseUrl(value);
  if (!url) throw new ServerAddressError('runtimeConfig.emptyServerUrl');
  if (!isWebAddress(url)) throw new ServerAddressError('serverAddress.notHttp');
  if (isMisleadingAddress(url)) throw new ServerAddressError('serverAddress.misleading');
  current = url;
  await invoke('store_set', { key: SETTING_KEY, value: url });
  return url;
}

export async function resetBackendBaseUrl(): Promise<void> {
  current = DEFAULT_BACKEND_BASE_URL;
  await invoke('store_delete', { key: SETTING_KEY });
}

export const getUpdateBaseUrl = getBackendBaseUrl;
export const getOfficialUpdateBaseUrl = getDefaultBackendBaseUrl;

export function isOfficialUpdateChannel(): boolean {
  return normaliseBaseUrl(current) === normaliseBaseUrl(DEFAULT_BACKEND_BASE_URL);
}

/**
 * The transcription socket of an address. A stored address that is not
 * http(s) (written before addresses were checked, or by hand) is refused
 * rather than quietly replaced by the default server.
 */
export function wsUrlFor(baseUrl: string): string {
  const url = normaliseBaseUrl(baseUrl);
  if (!isWebAddress(url)) throw new ServerAddressError('serverAddress.notHttp');
  return url.replace(/^http/i, 'ws') + '/ws/transcribe';
}

export function getWSUrl(): string {
  return wsUrlFor(current);
}
