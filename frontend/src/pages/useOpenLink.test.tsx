// A link's failure is said beside the links it belongs to: once the page
// shows another provider's links, the old provider's failure is gone.

import { act, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { installMemoryStore } from '../cleanup/memoryStore';
import { mountPerTest, waitUntil } from '../testing/mount';
import { LinkFailure, useOpenLink } from './useOpenLink';

const view = mountPerTest();

function ProviderLinks() {
  const [provider, setProvider] = useState('deepseek');
  const link = useOpenLink(provider);
  return (
    <>
      <button type="button" data-testid="key-link" onClick={() => link.open(`https://${provider}.example/keys`)}>key</button>
      <button type="button" data-testid="switch" onClick={() => setProvider('qwen')}>switch</button>
      <LinkFailure failure={link.failure} />
    </>
  );
}

describe('a link that failed to open', () => {
  it('is said for its provider only', async () => {
    const { fake } = installMemoryStore();
    fake.fail('shell:opener.open', 'Failed to open link: https://deepseek.example/keys (xdg-open ended with code 3)');
    act(() => view.root.render(<ProviderLinks />));
    const failure = () => view.host.querySelector('[data-testid=open-link-failure]')?.textContent ?? null;
    await act(async () => view.host.querySelector<HTMLButtonElement>('[data-testid=key-link]')!.click());
    await waitUntil(() => failure() !== null, 'the failure');
    expect(failure()).toContain('https://deepseek.example/keys');
    await act(async () => view.host.querySelector<HTMLButtonElement>('[data-testid=switch]')!.click());
    expect(failure()).toBeNull();
  });
});
