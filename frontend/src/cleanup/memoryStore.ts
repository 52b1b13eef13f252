// For tests: the in-memory bridge answering store reads and writes from one
// plain object, as the native store would.

import { installFakeBridge, type FakeBridge } from '../bridge/fake';

export function installMemoryStore(initial: Record<string, unknown> = {}): { fake: FakeBridge; store: Record<string, unknown> } {
  const store: Record<string, unknown> = { ...initial };
  const fake = installFakeBridge();
  fake.handle('store_get', (args) => store[(args as { key: string }).key] ?? null);
  fake.handle('store_set', (args) => {
    const { key, value } = args as { key: string; value: unknown };
    store[key] = structuredClone(value);
    return null;
  });
  return { fake, store };
}
