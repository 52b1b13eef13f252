// The page's bridge client when its host hands the credentials over only
// after the page's own scripts ran.

import { afterEach, describe, expect, it } from 'vitest';
import { CREDENTIALS_EVENT, currentWindowLabel, getBridgeTransport, setBridgeTransport, whenCredentials } from './core';
import type { WsTransport } from './wsTransport';

afterEach(() => {
  (getBridgeTransport() as WsTransport | null)?.dispose();
  setBridgeTransport(null);
  delete (window as { __vokraBridge?: unknown }).__vokraBridge;
});

describe('credentials that come late', () => {
  it('waits for the host event, then connects with them', async () => {
    let given = false;
    const waiting = whenCredentials().then(() => {
      given = true;
    });
    await Promise.resolve();
    expect(given).toBe(false);
    expect(getBridgeTransport()).toBeNull();
    // Some other script firing the event early changes nothing.
    window.dispatchEvent(new Event(CREDENTIALS_EVENT));
    await Promise.resolve();
    expect(given).toBe(false);

    Object.defineProperty(window, '__vokraBridge', { value: Object.freeze({ label: 'main', token: 't0k' }), configurable: true });
    window.dispatchEvent(new Event(CREDENTIALS_EVENT));
    await waiting;
    expect(currentWindowLabel()).toBe('main');
    expect(getBridgeTransport()?.connectionState()).toBe('connecting');
  });
});
