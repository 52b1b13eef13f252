// The settings client: store reads and writes with the client's defaults
// applied. No cache: every read is one store request, so a change made in
// another window is seen on the next read.

import {
  historyAdd,
  historyCount,
  historyDelete,
  historyList,
  historySetFavorite,
  historyUpdate,
  storeGet,
  storeSet,
  type HistoryQuery,
  type JsonObject,
} from './commands';
import { isBridgeReady } from './core';
import { SETTINGS_DEFAULTS } from './settingsDefaults';

function copyOf<T>(value: T): T {
  // Callers may edit what they get; the table must stay as it is.
  return value !== null && typeof value === 'object' ? structuredClone(value) : value;
}

function isPrimitive(value: unknown): value is string | number | boolean {
  return typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean';
}

/** The table's value for the key, else the caller's fallback. */
export function settingDefault<T>(key: string, fallback: T): T {
  if (Object.prototype.hasOwnProperty.call(SETTINGS_DEFAULTS, key)) return copyOf(SETTINGS_DEFAULTS[key] as T);
  return fallback;
}

/** The stored value; the default when nothing (or a value of the wrong kind) is stored. */
export async function getSetting<T>(key: string, fallback: T): Promise<T> {
  const resolved = settingDefault(key, fallback);
  if (!isBridgeReady()) {
    console.warn('[store] getSetting called before bridge is ready:', key);
    return resolved;
  }
  const stored = await storeGet(key);
  if (stored === null || stored === undefined) return resolved;
  // A stored value of another kind is ignored, never converted.
  if (isPrimitive(resolved) && typeof stored !== typeof resolved) return resolved;
  return stored as T;
}

/** The stored value itself, null when none: for telling "never set" from the table's default. */
export async function getStoredSetting(key: string): Promise<unknown> {
  if (!isBridgeReady()) return null;
  return (await storeGet(key)) ?? null;
}

export async function setSetting(key: string, value: unknown): Promise<void> {
  await storeSet(key, value);
}

/** The most records one `history_list` answer carries; a longer list is asked for in pages of this size. */
export const HISTORY_LIST_PAGE = 10_000;

export async function listHistory(query: HistoryQuery): Promise<unknown[]> {
  try {
    const wanted = typeof query.limit === 'number' && query.limit >= 1 ? query.limit : Infinity;
    const from = typeof query.offset === 'number' && query.offset >= 1 ? query.offset : 0;
    const list: unknown[] = [];
    while (list.length < wanted) {
      const limit = Math.min(HISTORY_LIST_PAGE, wanted - list.length);
      const page = await historyList({ ...query, limit, offset: from + list.length });
      if (!Array.isArray(page)) break;
      list.push(...page);
      if (page.length < limit) break;
    }
    return list;
  } catch (error) {
    console.error('[store] listHistory FAILED:', error);
    return [];
  }
}

export async function countHistory(query: HistoryQuery): Promise<number> {
  try {
    const count = await historyCount(query);
    return typeof count === 'number' ? count : 0;
  } catch (error) {
    console.error('[store] countHistory FAILED:', error);
    return 0;
  }
}

export const addHistory = (record: JsonObject) => historyAdd(record);
export const updateHistory = (id: string, patch: JsonObject) => historyUpdate(id, patch);
export const deleteHistory = (id: string) => historyDelete(id);
export const setHistoryFavorite = (id: string, favorite: boolean) => historySetFavorite(id, favorite);

export interface Stats {
  totalDurationSec: number;
  totalChars: number;
}

export async function getStats(): Promise<Stats> {
  try {
    const stats = await storeGet('stats');
    if (stats === null || stats === undefined) return { totalDurationSec: 0, totalChars: 0 };
    return stats as Stats;
  } catch (error) {
    console.error('[store] getStats FAILED:', error);
    return { totalDurationSec: 0, totalChars: 0 };
  }
}
