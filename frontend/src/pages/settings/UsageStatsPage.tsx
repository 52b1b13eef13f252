// The usage section: totals and averages over the stored history for a
// range, when in the day the user dictates, and with which modes, presets
// and applications. Everything is read once when the section opens.

import { useEffect, useState } from 'react';
import { getStats, listHistory, type Stats } from '../../bridge/settings';
import { loadUserStats, type UserStats } from '../../cleanup/appRules';
import { getLanguage } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import {
  dayParts,
  daysSince,
  formatUsageDuration,
  summarizeUsage,
  USAGE_RANGES,
  USAGE_RECORD_LIMIT,
  type CountEntry,
  type UsageRange,
  type UsageRecord,
} from '../../stats/usageStats';
import { Segmented } from './GeneralSettingsPage';

const MODE_KEYS: Record<string, string> = { server: 'record.modeServer', cloud_api: 'record.modeCloudApi', local: 'record.modeLocal' };
const CHART_PX = 60;

interface Inputs {
  records: UsageRecord[];
  stats: Stats;
  userStats: UserStats | null;
}

// The space after a number joins it to its unit: "6 min 0s" may wrap after
// "min", never between "6" and "min".
const keepUnits = (value: string) => value.replace(/(\d) (?=\S)/g, '$1\u00a0');

function Figure({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <div className="usage-figure" data-testid={testId}>
      <span className="small muted">{label}</span>
      <strong className="usage-value">{keepUnits(value)}</strong>
    </div>
  );
}

function CountList({ title, entries, label, wide }: { title: string; entries: CountEntry[]; label(name: string): string; wide?: boolean }) {
  const t = useTranslate();
  const top = entries[0]?.count ?? 1;
  return (
    <section className="card usage-counts" data-testid={`usage-${title}`}>
      <h3 className="card-subtitle">{title}</h3>
      {entries.map((e) => (
        <div key={e.name} className={wide ? 'usage-count-row wide' : 'usage-count-row'}>
          <span className="usage-count-name" title={label(e.name)}>
            {label(e.name)}
          </span>
          <span className="usage-bar-track">
            <span className="usage-bar" style={{ width: `${Math.max((e.count / top) * 100, 3)}%` }} />
          </span>
          <span className="usage-count-value small">{t('stats.timesValue', { count: e.count })}</span>
        </div>
      ))}
    </section>
  );
}

function TimeOfDay({ hours }: { hours: number[] }) {
  const t = useTranslate();
  const highest = Math.max(...hours, 1);
  return (
    <section className="card" data-testid="usage-hours">
      <h3 className="card-subtitle">{t('stats.timeOfDay')}</h3>
      <div className="usage-hours">
        {hours.map((count, hour) => (
          <span
            key={hour}
            className="usage-hour"
            data-count={count}
            title={t('stats.hourTooltip', { hour, count })}
            style={{ height: `${Math.max(count > 0 ? 4 : 1, (count / highest) * CHART_PX)}px` }}
          />
        ))}
      </div>
      <div className="usage-axis small muted">
        {[0, 6, 12, 18, 24].map((h) => (
          <span key={h}>{h}</span>
        ))}
      </div>
      <div className="usage-parts">
        {dayParts(hours).map((p) => (
          <div key={p.key} className="usage-part">
            <span className="small muted">{t(p.key)}</span>
            <strong>{p.sum}</strong>
            <span className="small muted">{p.percent}%</span>
          </div>
        ))}
      </div>
    </section>
  );
}

export function UsageStatsPage() {
  const t = useTranslate();
  const [range, setRange] = useState<UsageRange>('all');
  const [inputs, setInputs] = useState<Inputs | null>(null);

  useEffect(() => {
    let live = true;
    void Promise.all([
      listHistory({ limit: USAGE_RECORD_LIMIT }),
      getStats(),
      loadUserStats().catch(() => null),
    ]).then(([records, stats, userStats]) => {
      if (live) setInputs({ records: records as UsageRecord[], stats, userStats });
    });
    return () => {
      live = false;
    };
  }, []);

  const now = new Date();
  const summary = inputs ? summarizeUsage(inputs.records, range, now, inputs.stats, inputs.userStats) : null;
  const language = getLanguage();
  const number = new Intl.NumberFormat(language === 'zh-CN' ? 'zh-CN' : 'en');
  const firstUsedAt = inputs?.userStats?.firstUsedAt;
  const modeLabel = (mode: string) => (MODE_KEYS[mode] ? t(MODE_KEYS[mode]) : mode);

  return (
    <div className="settings-page" data-testid="usage-page">
      <div className="page-head">
        <h1 className="page-title">{t('stats.title')}</h1>
        <Segmented<UsageRange>
          testId="usage-range"
          options={USAGE_RANGES.map((r) => ({ value: r, label: t(`range.${r}`) }))}
          value={range}
          onChange={setRange}
        />
      </div>
      {range === 'all' && firstUsedAt !== undefined && (
        <p className="small muted" data-testid="usage-since">
          {(() => {
            const days = daysSince(firstUsedAt, now.getTime());
            return t(days === 1 ? 'pageTexts.sinceHintOne' : 'stats.sinceHint', {
              date: new Intl.DateTimeFormat(language === 'zh-CN' ? 'zh-CN' : 'en', { year: 'numeric', month: 'long', day: 'numeric' }).format(firstUsedAt),
              days,
            });
          })()}
        </p>
      )}
      {summary && (
        <>
          <div className="usage-grid">
            <Figure testId="usage-chars" label={t('stats.totalChars')} value={number.format(summary.totalChars)} />
            <Figure testId="usage-records" label={t('stats.historyRecords')} value={t('stats.recordsValue', { count: summary.recordCount })} />
            <Figure testId="usage-duration" label={t('stats.dictationTime')} value={formatUsageDuration(summary.totalDurationSec)} />
            <Figure testId="usage-saved" label={t('stats.savedTime')} value={formatUsageDuration(summary.savedTimeSec)} />
          </div>
          <div className="usage-grid">
            <Figure testId="usage-average" label={t('stats.avgChars')} value={number.format(summary.avgCharsPerSession)} />
            <Figure testId="usage-speed" label={t('stats.avgSpeed')} value={t('stats.speedValue', { value: summary.avgSpeed })} />
            <Figure
              testId="usage-longest"
              label={t('stats.longestTake')}
              value={summary.maxDurationSec > 0 ? formatUsageDuration(summary.maxDurationSec) : '-'}
            />
            <Figure
              testId="usage-daily"
              label={t('stats.dailyAverage')}
              value={t('stats.dailyAverageValue', { records: summary.dailyAvgRecords, chars: summary.dailyAvgChars })}
            />
          </div>
          {summary.recordCount > 0 && <TimeOfDay hours={summary.hours} />}
          {(summary.workModes.length > 0 || summary.presets.length > 0) && (
            <div className="usage-pair">
              {summary.workModes.length > 0 && <CountList title={t('stats.workMode')} entries={summary.workModes} label={modeLabel} />}
              {summary.presets.length > 0 && <CountList title={t('stats.promptPreset')} entries={summary.presets} label={(n) => n} />}
            </div>
          )}
          {summary.apps.length > 0 && <CountList title={t('stats.appUsage')} entries={summary.apps} label={(n) => n} wide />}
        </>
      )}
    </div>
  );
}
