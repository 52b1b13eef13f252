// Addresses that could show one server and reach another: the rule, the
// editors that refuse to store one, and the words for a refusal the native
// layer answered.

import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../bridge/fake';
import { validateApiUrl } from '../cleanup/providers';
import { classifyProviderError, classifyServerError } from '../errors/errorCodes';
import { translate } from '../i18n';
import { CloudServiceCards } from '../pages/voice-engine/cloud/CloudServiceCards';
import { addressProblem } from '../recorder/engineChecks';
import { mountWithFakeTimers } from '../testing/mount';
import { isMisleadingAddress } from './addressCheck';
import { ServerAddressError, setBackendBaseUrl } from './runtimeConfig';

const view = mountWithFakeTimers();
const { byTestId, flush } = view;

describe('an address that could show one server and reach another', () => {
  it.each([
    ['http://127.0.0.2:8080\u0000@trusted-relay.example/v1', true],
    ['http://a.example\u001b/', true],
    ['http://a.example/\u0085', true],
    ['http://127.0.0.2:80\t@a.example', true],
    ['http://a.example /v1', true],
    ['http://a.example/\u3000x', true],
    ['http://a.example\\@127.0.0.2/', true],
    ['  https://relay.example/v1\n', false],
    ['http://u:p%00@127.0.0.1:8000/v1', false],
    ['https://api.example.com/v1', false],
  ])('%j misleading: %s', (address, misleading) => {
    expect(isMisleadingAddress(address)).toBe(misleading);
  });

  it('every editor refuses it: language-model profiles, the companion address', async () => {
    const address = 'http://trusted-relay.example\\@127.0.0.2:8000/v1';
    expect(validateApiUrl(address)?.key).toBe('serverAddress.misleading');
    expect(addressProblem(address)).toBe('misleading');
    const fake = installFakeBridge('main');
    fake.answer('store_set', null);
    await expect(setBackendBaseUrl(address)).rejects.toEqual(new ServerAddressError('serverAddress.misleading'));
    expect(fake.callsOf('store_set')).toEqual([]);
  });

  it('the speech service editor says why and stores nothing', async () => {
    const fake = installFakeBridge('main');
    const stored: Record<string, unknown> = {};
    fake.handle('store_get', (args) => stored[(args as { key: string }).key] ?? null);
    fake.handle('store_set', (args) => {
      const { key, value } = args as { key: string; value: unknown };
      stored[key] = value;
      return null;
    });
    fake.handle('listen', () => null);
    act(() => view.root.render(<CloudServiceCards />));
    await flush();
    await act(async () => byTestId('asr-new')!.click());
    await flush();
    const provider = byTestId('asr-provider') as HTMLSelectElement;
    await act(async () => {
      provider.value = 'openai_compat';
      provider.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const key = byTestId('asr-key') as HTMLInputElement;
    const url = byTestId('asr-url') as HTMLInputElement;
    const type = async (input: HTMLInputElement, text: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await type(key, 'sk-secret');
    await type(url, 'http://trusted-relay.example\\@127.0.0.2:8000/v1');
    expect(byTestId('asr-url-error')?.textContent).toBe(translate('serverAddress.misleading'));
    const save = byTestId('asr-save') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await act(async () => url.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await flush();
    expect(stored['cloudAsr.profiles'] ?? []).toEqual([]);

    await type(url, 'http://127.0.0.1:8000/v1');
    expect(byTestId('asr-url-error')).toBeNull();
    await act(async () => (byTestId('asr-save') as HTMLButtonElement).click());
    await flush();
    expect((stored['cloudAsr.profiles'] as Array<{ apiUrl: string }>).map((p) => p.apiUrl)).toEqual(['http://127.0.0.1:8000/v1']);
  });

  it('a refusal the native layer answered is told as one, not as a network failure', () => {
    const refused = 'vokra_error:provider_unreachable:Request failed: the address cannot be used: it holds a control character (U+0000); nothing was sent';
    for (const c of [classifyProviderError(refused), classifyServerError(refused, true)]) {
      expect(c.message).toBe(translate('serverAddress.refused'));
      expect(c.detail).toContain('it holds a control character (U+0000)');
    }
  });
});
