import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import { formatCharCount, homeFigures } from './homeStats';
import { dayParts, daysSince, formatUsageDuration, summarizeUsage, type UsageRecord } from './usageStats';

afterEach(() => setLanguage('zh-CN'));

describe('Home figures', () => {
  const show = (f: { value: string; unit: string; extra?: { value: string; unit: string } }) =>
    [f.value, f.unit, f.extra?.value, f.extra?.unit].filter(Boolean).join(' ');

  it.each([
    [0, '0 min'],
    [3540, '59 min'],
    [3570, '1 h'],
    [3630, '1 h 1 min'],
    [7260, '2 h 1 min'],
  ])('%d s of dictation in English read %j', (seconds, text) => {
    setLanguage('en');
    expect(show(homeFigures({ totalDurationSec: seconds, totalChars: 0 }, 'en').timeSpent)).toBe(text);
  });

  it.each([
    [999, 'zh-CN', '999'],
    [1000, 'zh-CN', '1 千'],
    [12_345, 'zh-CN', '1.2 万'],
    [99_999, 'zh-CN', '10 万'],
    [999, 'en', '999'],
    [12_345, 'en', '12.3K'],
    [1_250_000, 'en', '1.3M'],
  ] as const)('%d characters in %s read %j', (chars, language, text) => {
    setLanguage(language);
    expect(formatCharCount(chars, language)).toBe(text);
  });

  it('counts speed only past a minute, and saved time at 50 characters a minute', () => {
    setLanguage('en');
    expect(homeFigures({ totalDurationSec: 60, totalChars: 600 }, 'en').speed).toBe(0);
    expect(homeFigures({ totalDurationSec: 61, totalChars: 600 }, 'en').speed).toBe(590);
    expect(show(homeFigures({ totalDurationSec: 0, totalChars: 3000 }, 'en').timeSaved)).toBe('1 h');
  });

  it('treats missing or junk totals as a new user with zeros', () => {
    for (const stats of [null, {}, { totalDurationSec: 'x', totalChars: -5 }, { totalDurationSec: NaN }]) {
      const figures = homeFigures(stats, 'zh-CN');
      expect(figures.isNewUser).toBe(true);
      expect([figures.chars, figures.speed, figures.timeSpent.value]).toEqual(['0', 0, '0']);
    }
  });
});

const NOW = new Date(2026, 11, 13, 15, 0, 0);
const at = (daysAgo: number, hour: number) => new Date(2026, 11, 13 - daysAgo, hour, 30).getTime();

describe('summarizeUsage', () => {
  it('gives zeros for no records and zero totals', () => {
    const s = summarizeUsage([], 'all', NOW, { totalChars: 0, totalDurationSec: 0 }, null);
    expect(s).toMatchObject({ totalChars: 0, recordCount: 0, avgSpeed: 0, maxDurationSec: 0, dailyAvgRecords: 0 });
    expect(s.apps).toEqual([]);
    expect(formatUsageDuration(s.maxDurationSec)).toBe('0 秒');
  });

  it('counts empty takes as records but averages over the others, today over one day', () => {
    const records: UsageRecord[] = [
      { timestamp: at(0, 9), charCount: 100, durationSec: 30, workMode: 'server' },
      { timestamp: at(0, 10), charCount: 50, audioDurationSec: 20, workMode: 'server' },
      { timestamp: at(0, 11), isEmpty: true, charCount: 999, durationSec: 500, workMode: 'local' },
      { timestamp: at(1, 11), charCount: 7, durationSec: 7 },
    ];
    const s = summarizeUsage(records, 'today', NOW);
    expect(s).toMatchObject({
      recordCount: 3,
      totalChars: 150,
      totalDurationSec: 50,
      avgCharsPerSession: 75,
      maxDurationSec: 30,
      dailyAvgRecords: 3,
      dailyAvgChars: 150,
      avgSpeed: 0,
      savedTimeSec: 180,
    });
    expect(s.workModes).toEqual([
      { name: 'server', count: 2 },
      { name: 'local', count: 1 },
    ]);
    expect(s.hours[9] + s.hours[10] + s.hours[11]).toBe(3);
  });

  it('divides daily averages by the active days of the range', () => {
    const records = [0, 0, 3, 3, 3, 10].map((d) => ({ timestamp: at(d, 12), charCount: 10, durationSec: 40 }));
    const week = summarizeUsage(records, '7d', NOW);
    expect(week.recordCount).toBe(5);
    expect(week.dailyAvgRecords).toBe(2.5);
    expect(week.dailyAvgChars).toBe(25);
    expect(week.avgSpeed).toBe(15);
  });

  it('prefers the larger application count and the stored totals only for all time', () => {
    const records: UsageRecord[] = Array.from({ length: 5 }, (_, i) => ({
      timestamp: at(i, 8),
      appName: 'Code.EXE',
      charCount: 10,
      durationSec: 10,
    }));
    records.push({ timestamp: at(1, 8), appId: 'weixin', appName: 'WeChat.exe' }, { timestamp: at(2, 8), appId: 'custom.exe' });
    const userStats = { appUsageCount: { 'Code.exe': 9, Other: 2, bad: 'x' } };
    const stats = { totalChars: 5000, totalDurationSec: 600.4 };
    setLanguage('en');
    const all = summarizeUsage(records, 'all', NOW, stats, userStats);
    expect(all.apps).toEqual([
      { name: 'Code', count: 9 },
      { name: 'Other', count: 2 },
      { name: 'WeChat', count: 1 },
      { name: 'custom', count: 1 },
    ]);
    expect([all.totalChars, all.totalDurationSec, all.avgSpeed, all.savedTimeSec]).toEqual([5000, 600, 500, 6000]);
    const month = summarizeUsage(records, '30d', NOW, stats, userStats);
    expect(month.apps[0]).toEqual({ name: 'Code', count: 5 });
    expect(month.totalChars).toBe(50);
  });

  it('skips records without a usable time and ignores junk fields', () => {
    const junk = [null, {}, { timestamp: 'yesterday' }, { timestamp: at(0, 1), charCount: 'many', durationSec: -3 }] as UsageRecord[];
    const s = summarizeUsage(junk, 'all', NOW, null, { appUsageCount: [1, 2] });
    expect([s.recordCount, s.totalChars, s.totalDurationSec, s.apps.length]).toEqual([1, 0, 0, 0]);
  });
});

describe('usage display helpers', () => {
  it.each([
    [59, '59s', '59 秒'],
    [61, '1m 1s', '1 分钟 1 秒'],
    [3599, '59m 59s', '59 分钟 59 秒'],
    [3600, '1h 0m', '1 小时 0 分钟'],
    [14820, '4h 7m', '4 小时 7 分钟'],
  ])('%d s → %s / %s', (sec, en, zh) => {
    try {
      setLanguage('en');
      expect(formatUsageDuration(sec)).toBe(en);
      setLanguage('zh-CN');
      expect(formatUsageDuration(sec)).toBe(zh);
    } finally {
      setLanguage('zh-CN');
    }
  });

  it('splits the day into four parts with rounded shares', () => {
    const hours = new Array(24).fill(0);
    hours[2] = 1;
    hours[13] = 2;
    expect(dayParts(hours).map((p) => [p.sum, p.percent])).toEqual([
      [1, 33],
      [0, 0],
      [2, 67],
      [0, 0],
    ]);
    expect(daysSince(NOW.getTime() - 86_400_000 * 2.5, NOW.getTime())).toBe(3);
    expect(daysSince(NOW.getTime(), NOW.getTime())).toBe(1);
  });
});
