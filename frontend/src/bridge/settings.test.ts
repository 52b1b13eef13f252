import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from './fake';
import { countHistory, getSetting, getStats, HISTORY_LIST_PAGE, listHistory, setSetting, settingDefault } from './settings';
import { SETTINGS_DEFAULTS } from './settingsDefaults';

let fake: FakeBridge;
let store: Record<string, unknown>;

beforeEach(() => {
  store = {};
  fake = installFakeBridge();
  fake.handle('store_get', (args) => store[(args as { key: string }).key] ?? null);
  fake.handle('store_set', (args) => {
    const { key, value } = args as { key: string; value: unknown };
    store[key] = value;
    return null;
  });
});

afterEach(() => {
  uninstallFakeBridge();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('getSetting', () => {
  // [key, stored (undefined: nothing), caller fallback, expected]
  const cases: Array<[string, unknown, unknown, unknown]> = [
    ['aiEnabled', undefined, false, true], // the table wins over the fallback
    ['overlayWidth', undefined, 'medium', 'short'],
    ['aiEnabled', null, false, true], // stored null counts as nothing
    ['aiEnabled', 'yes', false, true], // wrong kind under a boolean: ignored
    ['webdav.keepCount', '7', 1, 5], // never converted
    ['shortcutPTT', 42, '', 'ControlRight'],
    ['aiEnabled', false, true, false], // a stored value of the right kind wins
    ['cloudAi.profiles', 'not-a-list', [], 'not-a-list'], // array defaults impose no check
    ['textPostProcess', [1], {}, [1]],
    ['pendingUpdate', 3, null, 3], // null default: no check
    ['theme', undefined, 'light', 'light'], // not in the table: the caller's fallback
    ['theme', 7, 'light', 'light'], // the kind check applies to a caller's fallback too
    ['theme', 'dark', 'light', 'dark'],
  ];
  it.each(cases)('%s stored %j fallback %j → %j', async (key, stored, fallback, expected) => {
    if (stored !== undefined) store[key] = stored;
    expect(await getSetting(key, fallback)).toEqual(expected);
  });

  it('hands out copies, so editing a result cannot change the table', async () => {
    const value = await getSetting<Record<string, unknown>>('overlayWaveCustom', {});
    value.mode = 'solid';
    expect(settingDefault<Record<string, unknown>>('overlayWaveCustom', {}).mode).toBe('gradient');
  });

  it('passes a failed store read on to the caller', async () => {
    fake.fail('store_get', 'vokra_error:storage:busy');
    await expect(getSetting('aiEnabled', false)).rejects.toBe('vokra_error:storage:busy');
  });

  it('answers the default and warns when the page has no bridge', async () => {
    uninstallFakeBridge();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await getSetting('workMode', 'local')).toBe('server');
    expect(warn).toHaveBeenCalledWith('[store] getSetting called before bridge is ready:', 'workMode');
  });

  it('round-trips through setSetting', async () => {
    await setSetting('overlayWidth', 'long');
    expect(fake.callsOf('store_set')).toEqual([{ key: 'overlayWidth', value: 'long' }]);
    expect(await getSetting('overlayWidth', 'short')).toBe('long');
  });

  it('has the 69 keys of the defaults table', () => {
    expect(Object.keys(SETTINGS_DEFAULTS)).toHaveLength(69);
  });
});

describe('history and stats helpers', () => {
  it('answer the empty value and log when the command fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fake.fail('history_list', 'boom').fail('history_count', 'boom').fail('store_get', 'boom');
    expect(await listHistory({ limit: 10 })).toEqual([]);
    expect(await countHistory({})).toBe(0);
    expect(await getStats()).toEqual({ totalDurationSec: 0, totalChars: 0 });
    expect(error.mock.calls.map((c) => c[0])).toEqual([
      '[store] listHistory FAILED:',
      '[store] countHistory FAILED:',
      '[store] getStats FAILED:',
    ]);
  });

  it('send the query and read stats', async () => {
    fake.answer('history_list', [{ id: 'a' }]);
    store.stats = { totalDurationSec: 61, totalChars: 300 };
    expect(await listHistory({ keyword: 'x', favoriteOnly: true, limit: 5, offset: 0 })).toEqual([{ id: 'a' }]);
    expect(fake.callsOf('history_list')).toEqual([{ query: { keyword: 'x', favoriteOnly: true, limit: 5, offset: 0 } }]);
    expect(await getStats()).toEqual({ totalDurationSec: 61, totalChars: 300 });
    delete store.stats;
    expect(await getStats()).toEqual({ totalDurationSec: 0, totalChars: 0 });
  });

  it('ask for a long list in pages no larger than one answer carries, and stop at the last', async () => {
    const records = Array.from({ length: 2 * HISTORY_LIST_PAGE + 7 }, (_, i) => ({ id: `r${i}` }));
    fake.handle('history_list', (args) => {
      const { limit, offset } = (args as { query: { limit: number; offset: number } }).query;
      if (limit > HISTORY_LIST_PAGE) throw new Error('The list holds more than the 10000 items one answer may carry; ask for it in pages');
      return records.slice(offset, offset + limit);
    });
    const queries = () => fake.callsOf('history_list').map((c) => (c as { query: { offset: number; limit: number } }).query);
    const pages = () => queries().map((q) => [q.offset, q.limit]);
    expect(await listHistory({ keyword: 'r', limit: HISTORY_LIST_PAGE + 10, offset: 3 })).toEqual(records.slice(3, HISTORY_LIST_PAGE + 13));
    expect(pages()).toEqual([[3, HISTORY_LIST_PAGE], [HISTORY_LIST_PAGE + 3, 10]]);
    expect(queries()[1]).toMatchObject({ keyword: 'r' });
    fake.calls.length = 0;
    expect(await listHistory({})).toEqual(records);
    expect(pages()).toEqual([[0, HISTORY_LIST_PAGE], [HISTORY_LIST_PAGE, HISTORY_LIST_PAGE], [2 * HISTORY_LIST_PAGE, HISTORY_LIST_PAGE]]);
  });
});
