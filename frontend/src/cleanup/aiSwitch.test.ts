import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import {
  getAiEnabled,
  getServerAiSource,
  initAiEnabledSwitch,
  loadServerAiSource,
  resetAiSwitchForTests,
  setAiSwitchRecorderHooks,
  subscribeAiEnabled,
  toggleAiEnabled,
} from './aiSwitch';

let store: Record<string, unknown>;
let fake: FakeBridge;
let cache: boolean[];
let toasts: boolean[];

beforeEach(() => {
  resetAiSwitchForTests();
  ({ fake, store } = installMemoryStore({ aiEnabled: false }));
  fake.fail('set_tray_ai_enabled', 'tray gone');
  cache = [];
  toasts = [];
  setAiSwitchRecorderHooks({ setAiEnabledCache: (v) => cache.push(v), showAiCleanupToggled: (v) => toasts.push(v) });
});

afterEach(() => uninstallFakeBridge());

const trayCalls = () => fake.calls.filter((c) => c.cmd === 'set_tray_ai_enabled').map((c) => (c.args as { enabled?: boolean }).enabled);
const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

describe('the clean-up switch', () => {
  it('loads the stored value and syncs the tray once, even when the tray fails; the store tells the tray of later writes', async () => {
    const seen: boolean[] = [];
    subscribeAiEnabled((v) => seen.push(v));
    await initAiEnabledSwitch();
    expect([getAiEnabled(), trayCalls(), cache]).toEqual([false, [false], [false]]);
    await toggleAiEnabled();
    expect([store.aiEnabled, trayCalls(), toasts]).toEqual([true, [false], []]);
    expect(seen[0]).toBe(false);
  });

  // The store tells what it holds once the last queued write of the switch
  // has landed, before it answers that write. A word of an earlier landing
  // (the tray's click, queued behind a restore) that arrives while the
  // page's own writes wait never undoes them; their answers decide.
  it('keeps the writes still waiting over what the store told before answering them', async () => {
    await initAiEnabledSwitch();
    await settle();
    const answers: Array<() => void> = [];
    fake.handle('store_set', (args) => new Promise((resolve) => answers.push(() => {
      store.aiEnabled = (args as { value: unknown }).value;
      resolve(null);
    })));
    const first = toggleAiEnabled(); // on
    const second = toggleAiEnabled(); // off again
    expect(getAiEnabled()).toBe(false);
    await settle();
    expect(answers).toHaveLength(2);
    fake.fire('ai-cleanup-changed', { enabled: true });
    expect([getAiEnabled(), cache.at(-1)]).toEqual([false, false]);
    answers.shift()!();
    await first;
    expect([getAiEnabled(), cache.at(-1)]).toEqual([false, false]);
    fake.fire('ai-cleanup-changed', { enabled: false });
    answers.shift()!();
    await second;
    expect([getAiEnabled(), cache.at(-1), store.aiEnabled]).toEqual([false, false, false]);
    // Told once nothing waits: the store's word is what shows.
    fake.fire('ai-cleanup-changed', { enabled: true });
    expect([getAiEnabled(), cache.at(-1)]).toEqual([true, true]);
  });

  it('follows the tray without storing, and the toggle key flips with a toast', async () => {
    await initAiEnabledSwitch();
    await settle();
    fake.fire('ai-cleanup-changed', { enabled: true });
    expect([getAiEnabled(), store.aiEnabled, cache.at(-1)]).toEqual([true, false, true]);
    fake.fire('toggle-ai-cleanup', null);
    await settle();
    expect([getAiEnabled(), store.aiEnabled, toasts]).toEqual([false, false, [false]]);
  });

  it('reads any source other than custom as managed', async () => {
    for (const [stored, source] of [['custom', 'custom'], ['CUSTOM', 'managed'], [7, 'managed']]) {
      store['server.aiSource'] = stored;
      expect(await loadServerAiSource()).toBe(source);
      expect(getServerAiSource()).toBe(source);
    }
  });
});
