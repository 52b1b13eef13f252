// The diagnostics page: the status of every service, the runtime events and
// the native log, and the problem report at its end.

import { errorText } from '../../errors/errorCodes';
import { CheckCircle2, CircleSlash, RefreshCw, XCircle } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { openLogFolder, readLogFile } from '../../bridge/commands';
import { useOpenFolder } from '../useOpenFolder';
import { getRuntimeEvents, type RuntimeEvent } from '../../debug/debugLog';
import type { IssueType } from '../../diagnostics/report';
import { runStatusCheck, type StatusItem } from '../../diagnostics/status';
import { RichText } from '../../components/RichText';
import { useTranslate } from '../../i18n/useTranslate';
import { ProblemReportForm } from './ProblemReportForm';

type Translate = ReturnType<typeof useTranslate>;
type LogFilter = 'errors' | 'warnings' | 'all';

export const detailText = (t: Translate, detail: StatusItem['detail']) =>
  'text' in detail ? detail.text : t(detail.key, detail.params);

function StatusCard({ onRefresh }: { onRefresh: () => void }) {
  const t = useTranslate();
  const [items, setItems] = useState<StatusItem[]>([]);
  const [checking, setChecking] = useState(false);
  const refresh = useCallback(async () => {
    setChecking(true);
    try {
      setItems(await runStatusCheck());
    } finally {
      setChecking(false);
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [refresh, t]);
  const aiOff = items.some((i) => i.id === 'ai' && i.status === 'disabled');
  return (
    <section className="card" data-testid="status-card">
      <div className="card-head">
        <h2 className="card-title">{t('diagnostics.systemStatus')}</h2>
        <button type="button" className="icon-button" title={checking ? t('diagnostics.checking') : t('diagnostics.refreshStatus')} aria-label={t('diagnostics.refreshStatus')} onClick={() => {
          onRefresh();
          void refresh();
        }} data-testid="status-refresh">
          <RefreshCw size={14} className={checking ? 'spinning' : undefined} />
        </button>
      </div>
      <ul className="status-list">
        {items.map((item) => (
          <li key={item.id} className={`status-item status-${item.status}`} data-testid={`status-${item.id}`} data-status={item.status}>
            {item.status === 'ok' ? <CheckCircle2 size={16} color="#16a34a" /> : item.status === 'error' ? <XCircle size={16} color="#dc2626" /> : <CircleSlash size={16} color="#9ca3af" />}
            <span className="status-label">{t(item.labelKey)}</span>
            <span className="status-detail muted">{detailText(t, item.detail)}</span>
          </li>
        ))}
      </ul>
      {aiOff && <p className="muted small">{t('diagnostics.aiDisabledHint')}</p>}
    </section>
  );
}

const matches = (filter: LogFilter, e: RuntimeEvent) =>
  filter === 'all' || e.level === 'error' || (filter === 'warnings' && e.level === 'warn');

/** `reload` changes when the status check is refreshed: the events are read again then. */
function RuntimeLogCard({ reload }: { reload: number }) {
  const t = useTranslate();
  const folder = useOpenFolder();
  const [filter, setFilter] = useState<LogFilter>('errors');
  const [events, setEvents] = useState<RuntimeEvent[]>([]);
  const [log, setLog] = useState<{ lines: string[] } | { error: string } | null>(null);
  const readLog = useCallback(async () => {
    try {
      const text = await readLogFile('current');
      setLog({ lines: typeof text === 'string' ? text.split('\n').filter((l) => l.trim() !== '').reverse() : [] });
    } catch (error) {
      setLog({ error: errorText(error) });
    }
  }, []);
  useEffect(() => {
    void readLog();
  }, [readLog, t]);
  useEffect(() => {
    setEvents(getRuntimeEvents());
  }, [reload, t]);

  const count = (f: LogFilter) => events.filter((e) => matches(f, e)).length;
  const shown = events.filter((e) => matches(filter, e));
  const empty = filter === 'errors' ? 'diagnostics.noErrors' : filter === 'warnings' ? 'diagnostics.noWarnings' : 'diagnostics.noLogs';
  return (
    <section className="card" data-testid="runtime-log">
      <h2 className="card-title">{t('diagnostics.runtimeLog')}</h2>
      <div className="log-filters" role="tablist">
        {(['errors', 'warnings', 'all'] as const).map((f) => (
          <button key={f} type="button" role="tab" aria-selected={filter === f} className={`chip-button${filter === f ? ' active' : ''}`} onClick={() => setFilter(f)} data-testid={`log-filter-${f}`}>
            {t(`diagnostics.${f}`)}
            {count(f) > 0 ? ` (${count(f)})` : ''}
          </button>
        ))}
      </div>
      <ul className="runtime-events" data-testid="runtime-events">
        {shown.length === 0 && <li className="muted">{t(empty)}</li>}
        {shown.map((e, i) => (
          <li key={i} className={`runtime-event level-${e.level}`}>
            <span className="muted">{new Date(e.time).toTimeString().slice(0, 8)}</span> <strong>{e.level.toUpperCase()}</strong> [{e.source}] {e.message}
          </li>
        ))}
      </ul>
      <div className="log-actions">
        <span className="muted small">{t('diagnostics.recentLog')}</span>
        <button type="button" className="button secondary" onClick={() => void readLog()} data-testid="refresh-log">
          {t('diagnostics.refreshLog')}
        </button>
        <button type="button" className="button secondary" onClick={() => folder.open(openLogFolder)} data-testid="open-log-folder">
          {t('diagnostics.openLogFolder')}
        </button>
      </div>
      {folder.failure && <p className="small field-error" role="alert" data-testid="open-folder-failure">{folder.failure}</p>}
      {log !== null && 'error' in log ? (
        <p className="small field-error" role="alert" data-testid="native-log-error">{t('diagnostics.readFailed', { message: log.error })}</p>
      ) : (
        <pre className="native-log" data-testid="native-log">
          {log === null ? '' : log.lines.length === 0 ? t('diagnostics.fileEmpty') : log.lines.join('\n')}
        </pre>
      )}
    </section>
  );
}

function CommonProblems({ onReport }: { onReport: () => void }) {
  const t = useTranslate();
  return (
    <section className="card" data-testid="common-problems">
      <h2 className="card-title">{t('diagnostics.faqTitle')}</h2>
      <details>
        <summary>{t('diagnostics.faq.insertQuestion')}</summary>
        <ol>
          {[1, 2, 3, 4, 5].map((n) => (
            <li key={n}>
              <RichText text={t(`diagnostics.faq.insert${n}`)} />
            </li>
          ))}
        </ol>
        <button type="button" className="link-button" onClick={onReport} data-testid="faq-report">
          {t('diagnostics.faq.insertFooter')}
        </button>
      </details>
    </section>
  );
}

export function DiagnosticsPage() {
  const t = useTranslate();
  const [preset, setPreset] = useState<{ type: IssueType; at: number } | null>(null);
  const [reload, setReload] = useState(0);
  return (
    <div className="page diagnostics-page" data-testid="diagnostics-page">
      <h1>{t('diagnostics.title')}</h1>
      <StatusCard onRefresh={() => setReload((n) => n + 1)} />
      <CommonProblems onReport={() => setPreset({ type: 'insert_failed', at: Date.now() })} />
      <RuntimeLogCard reload={reload} />
      <ProblemReportForm preset={preset} />
    </div>
  );
}
