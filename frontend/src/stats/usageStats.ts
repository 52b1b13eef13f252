// Usage summary over the newest history records. Records older than the
// newest 10,000 are not read; for "All time" the stored running totals keep
// characters and duration complete.

import { translate } from '../i18n';
import { charsPerMinute, savedTimeSec } from './homeStats';

export const USAGE_RECORD_LIMIT = 10_000;
export type UsageRange = 'today' | '7d' | '30d' | 'all';
export const USAGE_RANGES: readonly UsageRange[] = ['today', '7d', '30d', 'all'];
const RANGE_DAYS: Record<UsageRange, number> = { today: 1, '7d': 7, '30d': 30, all: 0 };

export interface UsageRecord {
  timestamp?: unknown;
  workMode?: unknown;
  promptPresetId?: unknown;
  promptPresetName?: unknown;
  appName?: unknown;
  appId?: unknown;
  isEmpty?: unknown;
  charCount?: unknown;
  durationSec?: unknown;
  audioDurationSec?: unknown;
  asrDurationSec?: unknown;
}

export interface UserStatsInput {
  appUsageCount?: unknown;
  firstUsedAt?: unknown;
}

export interface CountEntry {
  name: string;
  count: number;
}

export interface UsageSummary {
  totalChars: number;
  totalDurationSec: number;
  recordCount: number;
  avgCharsPerSession: number;
  avgSpeed: number;
  savedTimeSec: number;
  maxDurationSec: number;
  dailyAvgRecords: number;
  dailyAvgChars: number;
  apps: CountEntry[];
  hours: number[];
  workModes: CountEntry[];
  presets: CountEntry[];
}

const positive = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
const nonEmptyText = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

/** Local midnight at the start of the range, or -Infinity for all time. */
export function rangeStart(range: UsageRange, now: Date): number {
  if (range === 'all') return -Infinity;
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  start.setDate(start.getDate() - (RANGE_DAYS[range] - 1));
  return start.getTime();
}

function builtinName(group: string, id: string | null): string | null {
  if (id === null) return null;
  const key = `${group}.${id}`;
  const text = translate(key);
  return text === key ? null : text;
}

const stripExe = (name: string) => name.replace(/\.exe$/i, '');

export function appDisplayName(record: UsageRecord): string | null {
  const appId = nonEmptyText(record.appId);
  const appName = nonEmptyText(record.appName);
  const name = builtinName('builtinApp', appId) ?? appName ?? appId;
  return name === null ? null : stripExe(name);
}

function presetDisplayName(record: UsageRecord): string | null {
  const presetName = nonEmptyText(record.promptPresetName);
  if (presetName === null) return null;
  return builtinName('builtinPreset', nonEmptyText(record.promptPresetId)) ?? presetName;
}

function bump(counts: Map<string, number>, name: string | null): void {
  if (name !== null) counts.set(name, (counts.get(name) ?? 0) + 1);
}

const sorted = (counts: Map<string, number>): CountEntry[] =>
  [...counts].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count);

function localDay(time: number): string {
  const d = new Date(time);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

export function summarizeUsage(
  records: readonly UsageRecord[],
  range: UsageRange,
  now: Date,
  stats?: { totalDurationSec?: unknown; totalChars?: unknown } | null,
  userStats?: UserStatsInput | null,
): UsageSummary {
  const start = rangeStart(range, now);
  const activeDays = new Set<string>();
  const hours = new Array<number>(24).fill(0);
  const apps = new Map<string, number>();
  const modes = new Map<string, number>();
  const presets = new Map<string, number>();
  let recordCount = 0;
  let nonEmpty = 0;
  let chars = 0;
  let duration = 0;
  let longest = 0;

  for (const record of records) {
    if (record === null || typeof record !== 'object') continue;
    const time = record.timestamp;
    if (typeof time !== 'number' || !Number.isFinite(time) || time < start) continue;
    recordCount += 1;
    activeDays.add(localDay(time));
    hours[new Date(time).getHours()] += 1;
    bump(modes, nonEmptyText(record.workMode));
    bump(presets, presetDisplayName(record));
    bump(apps, appDisplayName(record));
    if (record.isEmpty === true) continue;
    nonEmpty += 1;
    chars += positive(record.charCount);
    const voice = positive(record.durationSec) || positive(record.asrDurationSec) || positive(record.audioDurationSec);
    duration += voice;
    longest = Math.max(longest, voice);
  }

  const rangeDays = RANGE_DAYS[range];
  const days = Math.max(1, rangeDays > 0 ? Math.min(activeDays.size, rangeDays) : activeDays.size);

  let totalChars = chars;
  let totalDurationSec = Math.round(duration);
  let durationForSpeed = duration;
  if (range === 'all') {
    const storedChars = positive(stats?.totalChars);
    const storedDuration = positive(stats?.totalDurationSec);
    if (storedChars !== 0 || storedDuration !== 0) {
      totalChars = storedChars;
      totalDurationSec = Math.round(storedDuration);
      durationForSpeed = storedDuration;
    }
    mergeAppUsage(apps, userStats?.appUsageCount);
  }

  return {
    totalChars,
    totalDurationSec,
    recordCount,
    avgCharsPerSession: nonEmpty > 0 ? Math.round(chars / nonEmpty) : 0,
    avgSpeed: charsPerMinute(totalChars, durationForSpeed),
    savedTimeSec: savedTimeSec(totalChars),
    maxDurationSec: Math.round(longest),
    dailyAvgRecords: Math.round((recordCount / days) * 10) / 10,
    dailyAvgChars: Math.round(chars / days),
    apps: sorted(apps),
    hours,
    workModes: sorted(modes),
    presets: sorted(presets),
  };
}

// The usage profile counts every take ever made; history keeps only the
// newest, so per application the larger count wins.
function mergeAppUsage(apps: Map<string, number>, usage: unknown): void {
  if (usage === null || typeof usage !== 'object' || Array.isArray(usage)) return;
  for (const [rawName, rawCount] of Object.entries(usage as Record<string, unknown>)) {
    const count = positive(rawCount);
    const name = stripExe(rawName);
    if (name === '' || count === 0) continue;
    apps.set(name, Math.max(apps.get(name) ?? 0, Math.round(count)));
  }
}

/** Seconds; minutes and seconds; or hours and minutes, in the interface language's units. */
export function formatUsageDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const unit = (key: 'Seconds' | 'Minutes' | 'Hours', count: number) => translate(`stats.duration${key}`, { count });
  if (s < 60) return unit('Seconds', s);
  if (s < 3600) return `${unit('Minutes', Math.floor(s / 60))} ${unit('Seconds', s % 60)}`;
  return `${unit('Hours', Math.floor(s / 3600))} ${unit('Minutes', Math.floor((s % 3600) / 60))}`;
}

/** Days since the first use, at least 1. */
export function daysSince(firstUsedAt: number, now: number): number {
  return Math.max(1, Math.ceil(Math.abs(now - firstUsedAt) / 86_400_000));
}

/** Sums and rounded shares of the four parts of the day. */
export function dayParts(hours: readonly number[]): Array<{ key: string; sum: number; percent: number }> {
  const total = hours.reduce((a, b) => a + b, 0);
  const part = (key: string, from: number) => {
    const sum = hours.slice(from, from + 6).reduce((a, b) => a + b, 0);
    return { key, sum, percent: total > 0 ? Math.round((sum / total) * 100) : 0 };
  };
  return [part('stats.bucket.night', 0), part('stats.bucket.morning', 6), part('stats.bucket.afternoon', 12), part('stats.bucket.evening', 18)];
}
