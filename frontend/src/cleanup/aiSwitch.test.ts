import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import { setLanguage } from '../i18n';
import {
  getAiEnabled,
  getAiSwitchRefusal,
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
let refused: string[];

beforeEach(() => {
  resetAiSwitchForTests();
  ({ fake, store } = installMemoryStore({ aiEnabled: false }));
  fake.fail('set_tray_ai_enabled', 'tray gone');
  cache = [];
  toasts = [];
  refused = [];
  setAiSwitchRecorderHooks({
    setAiEnabledCache: (v) => cache.push(v),
    showAiCleanupToggled: (v) => toasts.push(v),
    showAiCleanupRefused: (text) => refused.push(text),
  });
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

  // The tray's click that the switch did not follow (the store refused it,
  // or the item stood for a clean-up that cannot run) is said to the user,
  // and the switch keeps the stored value.
  it.each([
    ['en', { enabled: false, unavailable: false, error: 'database or disk is full' }, "AI cleanup was left as it was; couldn't save: ", "Couldn't save: "],
    ['zh-CN', { enabled: false, unavailable: false, error: 'database or disk is full' }, 'AI 整理的开关没有改动，保存失败：', '保存失败：'],
    ['en', { enabled: false, unavailable: true }, 'AI cleanup is unavailable right now; the switch was left as it was', ''],
    ['zh-CN', { enabled: false, unavailable: true }, 'AI 整理现在不可用，开关没有改动', ''],
  ])('says a tray click the switch did not follow (%s, %o)', async (language, payload, said, beside) => {
    setLanguage(language);
    await initAiEnabledSwitch();
    await settle();
    fake.fire('ai-cleanup-refused', payload);
    expect(refused).toHaveLength(1);
    expect(refused[0].startsWith(said)).toBe(true);
    expect(getAiSwitchRefusal().startsWith(beside)).toBe(true);
    if ('error' in payload) {
      expect(refused[0].length).toBeGreaterThan(said.length);
      expect(getAiSwitchRefusal().length).toBeGreaterThan(beside.length);
    } else {
      expect(getAiSwitchRefusal()).toBe('');
    }
    expect([getAiEnabled(), store.aiEnabled, toasts]).toEqual([false, false, []]);
    setLanguage('en');
  });

  // The reason beside the switch answers the refused write only: it goes
  // once a value is stored again or the next refusal is of another kind,
  // and it is said in the language the page speaks now.
  it('says a refusal in the language of the moment and lets it go once the store answers again', async () => {
    await initAiEnabledSwitch();
    await settle();
    fake.fire('ai-cleanup-refused', { enabled: false, unavailable: false, error: 'database or disk is full' });
    expect(getAiSwitchRefusal().startsWith("Couldn't save: ")).toBe(true);
    setLanguage('zh-CN');
    expect(getAiSwitchRefusal().startsWith('保存失败：')).toBe(true);
    expect(getAiSwitchRefusal()).not.toMatch(/database|disk/);
    setLanguage('en');
    fake.fire('ai-cleanup-changed', { enabled: false });
    expect(getAiSwitchRefusal()).toBe('');

    fake.fire('ai-cleanup-refused', { enabled: false, unavailable: false, error: 'database or disk is full' });
    fake.fire('ai-cleanup-refused', { enabled: false, unavailable: true });
    expect(getAiSwitchRefusal()).toBe('');
  });

  it('reads any source other than custom as managed', async () => {
    for (const [stored, source] of [['custom', 'custom'], ['CUSTOM', 'managed'], [7, 'managed']]) {
      store['server.aiSource'] = stored;
      expect(await loadServerAiSource()).toBe(source);
      expect(getServerAiSource()).toBe(source);
    }
  });
});
