// The companion server's notice: one banner on the Home page. A notice is
// shown only when it is well formed, meant for this version and this
// moment, and not dismissed; anything else shows nothing.

import { invoke } from '../bridge/core';
import { compareVersions, wholePart } from './versions';

const NOTICE_TIMEOUT_MS = 8_000;
const KEEP_DISMISSED = 50;

export type NoticeLevel = 'info' | 'warning' | 'critical';

export interface Notice {
  id: string;
  title: string;
  body: string | null;
  level: NoticeLevel;
  linkUrl: string | null;
  linkLabel: string | null;
  dismissible: boolean;
}

type Raw = Record<string, unknown>;
const optText = (v: unknown) => v === undefined || v === null || typeof v === 'string';
const isObject = (v: unknown): v is Raw => typeof v === 'object' && v !== null && !Array.isArray(v);

export function validNotice(n: unknown): n is Raw {
  if (!isObject(n)) return false;
  if (typeof n.id !== 'string' || !n.id || typeof n.title !== 'string' || !n.title) return false;
  if (n.level !== 'info' && n.level !== 'warning' && n.level !== 'critical') return false;
  if (!optText(n.body) || !optText(n.linkLabel)) return false;
  if (n.translations !== undefined && n.translations !== null) {
    if (!isObject(n.translations)) return false;
    for (const [lang, t] of Object.entries(n.translations)) {
      if (lang !== 'zh-CN' && lang !== 'en') return false;
      if (!isObject(t) || !optText(t.title) || !optText(t.body) || !optText(t.linkLabel)) return false;
    }
  }
  return true;
}

const time = (v: unknown): number | null => {
  if (typeof v !== 'string' && typeof v !== 'number') return null;
  const t = new Date(v).getTime();
  return Number.isNaN(t) ? null : t;
};

/** The notice to show, or null. */
export function selectNotice(raw: unknown, currentVersion: string, language: string, now: number, dismissed: readonly string[]): Notice | null {
  if (!validNotice(raw)) return null;
  const t = isObject(raw.translations) && isObject(raw.translations[language]) ? (raw.translations[language] as Raw) : {};
  if (typeof raw.minVersion === 'string' && compareVersions(currentVersion, raw.minVersion, wholePart) < 0) return null;
  if (typeof raw.maxVersion === 'string' && compareVersions(currentVersion, raw.maxVersion, wholePart) > 0) return null;
  const start = time(raw.startAt);
  const end = time(raw.endAt);
  if ((start !== null && now < start) || (end !== null && now > end)) return null;
  const dismissible = raw.dismissible !== false;
  if (dismissible && dismissed.includes(raw.id as string)) return null;
  const link = typeof raw.linkUrl === 'string' && /^https:/i.test(raw.linkUrl) ? raw.linkUrl : null;
  return {
    id: raw.id as string,
    title: typeof t.title === 'string' && t.title ? t.title : (raw.title as string),
    body: typeof t.body === 'string' ? t.body : ((raw.body as string | undefined) ?? null),
    level: raw.level as NoticeLevel,
    linkUrl: link,
    linkLabel: typeof t.linkLabel === 'string' ? t.linkLabel : ((raw.linkLabel as string | undefined) ?? null),
    dismissible,
  };
}

async function dismissedIds(): Promise<string[]> {
  const v = await invoke<unknown>('store_get', { key: 'dismissedNoticeIds' }).catch(() => []);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export async function fetchNotice(
  baseUrl: string,
  currentVersion: string,
  language: string,
  fetcher: (url: string, init: RequestInit) => Promise<Response> = (u, i) => fetch(u, i),
  now = Date.now(),
): Promise<Notice | null> {
  try {
    const res = await fetcher(`${baseUrl.replace(/\/+$/, '')}/api/notice`, {
      cache: 'no-store',
      signal: AbortSignal.timeout(NOTICE_TIMEOUT_MS),
    });
    if (!res.ok) return null;
    return selectNotice(await res.json(), currentVersion, language, now, await dismissedIds());
  } catch {
    return null;
  }
}

export async function dismissNotice(id: string): Promise<void> {
  const ids = (await dismissedIds()).filter((x) => x !== id);
  ids.push(id);
  await invoke('store_set', { key: 'dismissedNoticeIds', value: ids.slice(-KEEP_DISMISSED) });
}
