import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import { setServerCleanupAvailable } from './serverCleanup';
import { followServerCleanupInTray } from './trayCleanup';

let fake: FakeBridge;
let store: Record<string, unknown>;

beforeEach(() => {
  setServerCleanupAvailable(null);
  ({ fake, store } = installMemoryStore({ workMode: 'server' }));
});
afterEach(() => uninstallFakeBridge());

const told = () => fake.calls.filter((c) => c.cmd === 'set_tray_ai_unavailable').map((c) => (c.args as { unavailable?: boolean }).unavailable);
const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

describe('the tray clean-up item', () => {
  it('is told once per change whether the server in force can clean up, and no more once stopped', async () => {
    const stop = followServerCleanupInTray();
    await settle();
    setServerCleanupAvailable(false);
    await settle();
    setServerCleanupAvailable(true);
    await settle();
    setServerCleanupAvailable(false);
    await settle();
    expect(told()).toEqual([false, true, false, true]);
    stop();
    setServerCleanupAvailable(true);
    await settle();
    expect(told()).toEqual([false, true, false, true]);
  });

  it('stays available when the clean-up is not the server’s', async () => {
    for (const [mode, source] of [['local', 'managed'], ['server', 'custom']]) {
      fake.calls.length = 0;
      store.workMode = mode;
      store['server.aiSource'] = source;
      setServerCleanupAvailable(null);
      const stop = followServerCleanupInTray();
      setServerCleanupAvailable(false);
      await settle();
      expect(told(), `${mode}/${source}`).toEqual([false]);
      stop();
    }
  });
});
