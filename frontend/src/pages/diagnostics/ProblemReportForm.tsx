// "Report a problem": type, time range, description and screenshots; a
// summary of what the report holds; then send it to the companion server
// (work mode "server" only) or save it where the user chooses.

import { useCallback, useEffect, useRef, useState } from 'react';
import { getSetting } from '../../bridge/settings';
import {
  ISSUE_TYPES,
  MAX_SCREENSHOTS,
  TIME_RANGES,
  addScreenshots,
  buildReportZip,
  loadPreview,
  requirementProblem,
  saveReportZip,
  screenshotProblem,
  sendReportZip,
  type IssueType,
  type Message,
  type PreviewSummary,
  type Screenshot,
  type TimeRange,
} from '../../diagnostics/report';
import { errorText } from '../../errors/errorCodes';
import { useTranslate } from '../../i18n/useTranslate';

type Result = { sent: string } | { saved: true } | null;
const reason = (e: unknown) => errorText(e);

function fromFile(file: File): Screenshot {
  return { name: file.name, type: file.type, size: file.size, read: async () => new Uint8Array(await file.arrayBuffer()) };
}

/** `preset`: a type chosen elsewhere on the page (each new value applies once). */
export function ProblemReportForm({ preset = null }: { preset?: { type: IssueType; at: number } | null }) {
  const t = useTranslate();
  const section = useRef<HTMLElement>(null);
  const [issueType, setIssueType] = useState<IssueType | null>(null);
  const [range, setRange] = useState<TimeRange>('today');
  const [description, setDescription] = useState('');
  const [shots, setShots] = useState<Screenshot[]>([]);
  const [preview, setPreview] = useState<PreviewSummary | 'loading' | null>('loading');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<'send' | 'save' | null>(null);
  const [result, setResult] = useState<Result>(null);
  const [serverMode, setServerMode] = useState(true);
  const [optionsOpen, setOptionsOpen] = useState(false);

  const say = useCallback((m: Message) => {
    const params = { ...m.params };
    if (typeof params.type === 'string') params.type = t(params.type);
    return t(m.key, params);
  }, [t]);

  const refreshPreview = useCallback(async (r: TimeRange) => {
    setPreview('loading');
    try {
      setPreview(await loadPreview(r));
    } catch (e) {
      setPreview(null);
      setError(reason(e));
    }
  }, []);
  useEffect(() => {
    void refreshPreview(range);
  }, [range, refreshPreview]);
  useEffect(() => {
    void getSetting<string>('workMode', 'server').then((m) => setServerMode(m !== 'cloud_api' && m !== 'local')).catch(() => undefined);
  }, []);

  useEffect(() => {
    if (!preset) return;
    setIssueType(preset.type);
    section.current?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }, [preset]);

  const requirement = requirementProblem(issueType, description);
  const shotProblem = screenshotProblem(shots);
  const blocked = requirement ? say(requirement) : null;

  const changeShots = (next: Screenshot[]) => {
    setShots(next);
    const problem = screenshotProblem(next);
    setError(problem ? say(problem) : null);
  };
  const clear = () => {
    setIssueType(null);
    setDescription('');
    setShots([]);
    setResult(null);
    setError(null);
  };

  const run = async (kind: 'send' | 'save') => {
    if (busy || !issueType || requirement) return;
    if (shotProblem) return setError(say(shotProblem));
    setBusy(kind);
    setError(null);
    setResult(null);
    try {
      const path = await buildReportZip({ issueType, issueOccurrence: range, description, screenshots: shots });
      if (kind === 'send') {
        setResult({ sent: await sendReportZip(path) });
      } else {
        if (!(await saveReportZip(path, t('diagnosticsReport.archiveFilter')))) return;
        setResult({ saved: true });
      }
      setIssueType(null);
      setDescription('');
      setShots([]);
    } catch (e) {
      setError(reason(e));
    } finally {
      setBusy(null);
    }
  };

  const rangeLabel = t(TIME_RANGES.find((r) => r.id === range)?.key ?? 'diagnosticsReport.today');
  const ready = preview !== null && preview !== 'loading' ? preview : null;
  return (
    <section ref={section} className="card report-form" data-testid="report-form">
      <h2 className="card-title">{t('diagnosticsReport.title')}</h2>
      <p className="muted small">{t('diagnosticsReport.desc')}</p>

      <div className="report-field">
        <span>{t('diagnosticsReport.issueType')} *</span>
        <div className="report-chips">
          {ISSUE_TYPES.map((type) => (
            <button key={type.id} type="button" aria-pressed={issueType === type.id} className={`chip-button${issueType === type.id ? ' active' : ''}`} onClick={() => setIssueType(issueType === type.id ? null : type.id)} data-testid={`issue-${type.id}`}>
              {t(type.key)}
            </button>
          ))}
        </div>
      </div>

      {/* "Something else" needs its description, so the section stays open then. */}
      <details className="report-options" open={optionsOpen || issueType === 'other'} onToggle={(e) => setOptionsOpen(e.currentTarget.open)}>
        <summary onClick={(e) => issueType === 'other' && e.preventDefault()}>
          {t('diagnosticsReport.moreOptions')}
          <span className="muted small"> {rangeLabel}{shots.length > 0 ? t('diagnosticsReport.moreImagesSuffix', { count: shots.length }) : ''}</span>
        </summary>
        <fieldset className="report-field">
          <legend>{t('diagnosticsReport.when')}</legend>
          {TIME_RANGES.map((r) => (
            <label key={r.id}>
              <input type="radio" name="report-range" checked={range === r.id} onChange={() => setRange(r.id)} data-testid={`range-${r.id}`} /> {t(r.key)}
            </label>
          ))}
        </fieldset>
        <label className="report-field">
          <span>{t('diagnosticsReport.description')} {t(issueType === 'other' ? 'diagnosticsReport.required' : 'diagnosticsReport.optional')}</span>
          <textarea value={description} placeholder={t('diagnosticsReport.descriptionPlaceholder')} onChange={(e) => setDescription(e.target.value)} data-testid="report-description" />
        </label>
        <div className="report-field">
          <span>{t('diagnosticsReport.screenshots')}</span>
          <span className="muted small"> {t('diagnosticsReport.imageLimits', { count: MAX_SCREENSHOTS })}</span>
          <ul className="report-shots">
            {shots.map((s, i) => (
              <li key={`${s.name}-${i}`} data-testid="report-shot">
                {s.name}
                <button type="button" className="button secondary" onClick={() => changeShots(shots.filter((_, j) => j !== i))}>
                  {t('diagnosticsReport.delete')}
                </button>
              </li>
            ))}
          </ul>
          {shots.length < MAX_SCREENSHOTS && (
            <label className="button secondary">
              {t('diagnosticsReport.upload')}
              <input type="file" accept="image/*" multiple hidden onChange={(e) => {
                const files = [...(e.target.files ?? [])].map(fromFile);
                e.target.value = '';
                changeShots(addScreenshots(shots, files));
              }} data-testid="report-file" />
            </label>
          )}
        </div>
      </details>

      <details className="report-contents" data-testid="report-contents">
        <summary>
          {t('diagnosticsReport.contents')}{' '}
          <span className="muted small" data-testid="report-summary">
            {preview === 'loading'
              ? t('diagnosticsReport.loading')
              : ready
                ? t('diagnosticsReport.summaryValue', { events: ready.totalTimelineEntries, errors: ready.summary.errors, warnings: ready.summary.warnings })
                : t('diagnosticsReport.unavailable')}
          </span>
        </summary>
        {ready && (
          <dl className="report-facts">
            <dt>{t('diagnosticsReport.appVersion')}</dt><dd>{ready.systemInfo.appVersion}</dd>
            <dt>{t('diagnosticsReport.platform')}</dt><dd>{ready.systemInfo.platform}</dd>
            <dt>{t('diagnosticsReport.time')}</dt><dd>{ready.generatedAt}</dd>
            <dt>{t('diagnosticsReport.range')}</dt><dd>{rangeLabel}</dd>
            <dt>{t('diagnosticsReport.filesScanned')}</dt><dd>{t('diagnosticsReport.fileCount', { count: ready.filesScanned })}</dd>
            <dt>{t('diagnosticsReport.rangeStart')}</dt><dd>{ready.rangeStart ?? t('diagnosticsReport.none')}</dd>
            <dt>{t('diagnosticsReport.rangeEnd')}</dt><dd>{ready.rangeEnd ?? t('diagnosticsReport.none')}</dd>
            <dt>{t('diagnosticsReport.images')}</dt><dd>{t('diagnosticsReport.imageCount', { count: shots.length })}</dd>
          </dl>
        )}
      </details>

      {!serverMode && issueType && <p className="muted small">{t('diagnosticsReport.sendNeedsServerMode')}</p>}
      <div className="report-actions">
        <button type="button" className="button secondary" onClick={() => { setError(null); void refreshPreview(range); }} data-testid="report-refresh">
          {t('diagnosticsReport.refresh')}
        </button>
        <button type="button" className="button secondary" disabled={busy !== null || blocked !== null} title={blocked ?? undefined} onClick={() => void run('save')} data-testid="report-download">
          {busy === 'save' ? t('diagnosticsReport.packing') : t('diagnosticsReport.download')}
        </button>
        {serverMode && (
          <button type="button" className="button primary" disabled={busy !== null || blocked !== null} title={blocked ?? undefined} onClick={() => void run('send')} data-testid="report-send">
            {busy === 'send' ? t('diagnosticsReport.sending') : t('diagnosticsReport.send')}
          </button>
        )}
        <button type="button" className="button secondary" disabled={busy !== null} onClick={clear}>
          {t('diagnosticsReport.clear')}
        </button>
      </div>
      {error && <p className="field-error" role="alert" data-testid="report-error">{error}</p>}
      {result && 'sent' in result && (
        <p className="success-text" data-testid="report-sent">
          {t('diagnosticsReport.sent')} · {t('diagnosticsReport.ticket', { id: result.sent })}
        </p>
      )}
      {result && 'saved' in result && (
        <p className="success-text" data-testid="report-saved">
          {t('diagnosticsReport.saved')} · {t('diagnosticsReport.sendToSupport')}
        </p>
      )}
      <p className="muted small">
        {t('diagnosticsReport.validationStatus', { status: shotProblem ? say(shotProblem) : t('diagnosticsReport.validationPassed'), limit: 5 })}
      </p>
    </section>
  );
}
