import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../bridge/fake';
import {
  getBackendBaseUrl,
  getWSUrl,
  initRuntimeConfig,
  isOfficialUpdateChannel,
  resetBackendBaseUrl,
  setBackendBaseUrl,
  wsUrlFor,
} from './runtimeConfig';

describe('companion address', () => {
  it.each([
    ['https://asr.example.com/', 'wss://asr.example.com/ws/transcribe'],
    ['http://127.0.0.1:8787//', 'ws://127.0.0.1:8787/ws/transcribe'],
    ['  HTTP://Host:1/base ', 'ws://Host:1/base/ws/transcribe'],
  ])('%s gives the socket %s', (base, ws) => {
    expect(wsUrlFor(base)).toBe(ws);
  });

  it.each(['asr.example.com', 'ftp://asr.example.com', 'wss://asr.example.com', ''])(
    'refuses %j instead of falling back to another server',
    (base) => {
      expect(() => wsUrlFor(base)).toThrow('serverAddress.notHttp');
    },
  );
});

describe('stored companion address', () => {
  const store = new Map<string, unknown>();
  beforeEach(() => {
    store.clear();
    const bridge = installFakeBridge();
    const key = (args: unknown) => (args as { key: string }).key;
    bridge.handle('store_get', (args) => store.get(key(args)) ?? null);
    bridge.handle('store_set', (args) => void store.set(key(args), (args as { value: unknown }).value));
    bridge.handle('store_delete', (args) => void store.delete(key(args)));
  });
  afterEach(uninstallFakeBridge);

  it('normalises and stores an http(s) address, refuses empty and foreign ones without touching the store', async () => {
    await expect(setBackendBaseUrl(' https://a.example/ ')).resolves.toBe('https://a.example');
    expect(store.get('backendBaseUrl')).toBe('https://a.example');
    expect(getWSUrl()).toBe('wss://a.example/ws/transcribe');
    expect(isOfficialUpdateChannel()).toBe(false);
    await expect(setBackendBaseUrl(' / ')).rejects.toThrow('runtimeConfig.emptyServerUrl');
    await expect(setBackendBaseUrl('a.example')).rejects.toThrow('serverAddress.notHttp');
    expect(store.get('backendBaseUrl')).toBe('https://a.example');
    expect(getBackendBaseUrl()).toBe('https://a.example');
    await resetBackendBaseUrl();
    expect(store.has('backendBaseUrl')).toBe(false);
    expect(isOfficialUpdateChannel()).toBe(true);
  });

  it('keeps a stored foreign address visible but gives it no socket', async () => {
    store.set('backendBaseUrl', 'tcp://x');
    await initRuntimeConfig();
    expect(getBackendBaseUrl()).toBe('tcp://x');
    expect(() => getWSUrl()).toThrow('serverAddress.notHttp');
  });
});
