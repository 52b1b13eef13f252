// "WebDAV backup": the user's own storage as the place for backups, on
// demand and on a schedule, and the way back from any of them.

import { Loader2, RotateCcw, Settings, UploadCloud } from 'lucide-react';
import { useEffect, useState } from 'react';
import { getSetting, invoke, listen, setSetting } from '../../bridge';
import { useStoredSetting, useStoredValue, type StoredSetting } from '../../components/useStoredSetting';
import { ModalDialog } from '../../components/ModalDialog';
import { SecretInput } from '../../components/SecretInput';
import { Switch } from '../../components/Switch';
import { formatBytes } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { errorMessage, restartWhenIdle } from './backupTransfer';
import { isConfigured, webdavErrorText, webdavScheduler, type SchedulerState, type WebDavProgress } from './webdavSync';
import { isMisleadingAddress } from '../../config/addressCheck';

export const PRESET_ADDRESS = 'https://dav.jianguoyun.com/dav/Vokra';
const INTERVALS = [24, 72, 168] as const;
const KEEPS = [3, 5, 10] as const;
interface Form {
  enabled: boolean;
  url: string;
  username: string;
  password: string;
  includeHistory: boolean;
  includeAudio: boolean;
  intervalHours: number;
  keepCount: number;
}

const PHASE_KEYS: Record<string, string> = {
  preparing: 'backup.status.preparing',
  packingData: 'backup.status.packingData',
  packingAudio: 'backup.status.packingAudio',
  finalizing: 'backup.status.finalizing',
  uploading: 'webdav.status.uploading',
  verifying: 'webdav.status.verifying',
  completed: 'backup.status.completed',
  failed: 'backup.status.failed',
};

const readText = (v: unknown) => (typeof v === 'string' ? v : '');
const readFlag = (v: unknown) => v === true;
const readOneOf = (options: readonly number[], fallback: number) => (v: unknown) => (typeof v === 'number' && options.includes(v) ? v : fallback);

/** The form, each field its own stored setting; null until every one is read. */
function useWebdavForm(): { form: Form | null; update(patch: Partial<Form>): void; error: string } {
  const fields = {
    enabled: useStoredSetting('webdav.enabled', false, readFlag),
    // An address never set starts as the preset, stored so the scheduler sees the same.
    url: useStoredValue<string>('webdav.url', {
      load: async () => {
        const stored = readText(await getSetting<unknown>('webdav.url', '').catch(() => ''));
        if (stored.trim() !== '') return stored;
        await setSetting('webdav.url', PRESET_ADDRESS).catch(() => undefined);
        return PRESET_ADDRESS;
      },
      save: (next) => setSetting('webdav.url', next),
    }),
    username: useStoredSetting('webdav.username', '', readText),
    password: useStoredSetting('webdav.password', '', readText),
    includeHistory: useStoredSetting('webdav.includeHistory', false, readFlag),
    includeAudio: useStoredSetting('webdav.includeAudio', false, readFlag),
    intervalHours: useStoredSetting('webdav.intervalHours', 24, readOneOf(INTERVALS, 24)),
    keepCount: useStoredSetting('webdav.keepCount', 5, readOneOf(KEEPS, 5)),
  };
  const entries = Object.entries(fields) as [keyof Form, StoredSetting<unknown>][];
  const form = entries.every(([, f]) => f.value !== null) ? (Object.fromEntries(entries.map(([k, f]) => [k, f.value])) as unknown as Form) : null;
  const update = (patch: Partial<Form>) => {
    for (const [k, v] of Object.entries(patch) as [keyof Form, unknown][]) void fields[k].set(v as never);
  };
  return { form, update, error: entries.map(([, f]) => f.error).find((e) => e !== '') ?? '' };
}

export function WebdavCard() {
  const t = useTranslate();
  const scheduler = webdavScheduler();
  const { form, update, error: saveError } = useWebdavForm();
  const [sched, setSched] = useState<SchedulerState>(scheduler.getState());
  const [progress, setProgress] = useState<WebDavProgress | null>(null);
  const [op, setOp] = useState<null | 'test' | 'list' | 'restore'>(null);
  const [error, setError] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [backups, setBackups] = useState<{ name: string; size: number }[] | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [restored, setRestored] = useState(false);

  useEffect(() => {
    const off = scheduler.subscribe(setSched);
    let offProgress: (() => void) | null = null;
    let gone = false;
    void listen<WebDavProgress>('webdav-backup-progress', setProgress).then((u) => (gone ? u() : (offProgress = u)));
    return () => {
      gone = true;
      off();
      offProgress?.();
    };
  }, [scheduler]);

  if (!form) return <section className="card" data-testid="webdav-card" />;

  const configured = isConfigured(form);
  const running = progress?.status === 'running';
  const busy = op !== null || sched.running;
  const last = sched.lastResult;

  const backUp = () => {
    setError(null);
    scheduler.run('manual').catch(() => undefined);
  };
  const test = async () => {
    setOp('test');
    setTestResult(null);
    try {
      const count = await invoke<number>('webdav_test', { config: { url: form.url, username: form.username, password: form.password } });
      setTestResult({ ok: true, text: t('webdav.testOk', { count }) });
    } catch (e) {
      setTestResult({ ok: false, text: webdavErrorText(errorMessage(e)) });
    } finally {
      setOp(null);
    }
  };
  const list = async () => {
    setOp('list');
    setError(null);
    try {
      setBackups(await invoke<{ name: string; size: number }[]>('webdav_list', {}));
    } catch (e) {
      setError(webdavErrorText(errorMessage(e)));
    } finally {
      setOp(null);
    }
  };
  const restore = async (name: string) => {
    setConfirm(null);
    setBackups(null);
    setOp('restore');
    setError(null);
    try {
      await invoke('webdav_restore', { name });
      setRestored(true);
      restartWhenIdle();
    } catch (e) {
      setError(webdavErrorText(errorMessage(e)));
      setOp(null);
    }
  };

  const content = t(
    form.includeHistory && form.includeAudio
      ? 'webdav.summary.all'
      : form.includeHistory
        ? 'webdav.summary.configHistory'
        : form.includeAudio
          ? 'webdav.summary.configAudio'
          : 'webdav.summary.config',
  );
  const intervalLabel = t(form.intervalHours === 72 ? 'webdav.interval.every3Days' : form.intervalHours === 168 ? 'webdav.interval.weekly' : 'webdav.interval.daily');
  const summary = [content, form.enabled ? intervalLabel : null, last ? new Date(last.at).toLocaleString(undefined, { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' }) : null, last?.ok ? formatBytes(last.bytes) : null]
    .filter(Boolean)
    .join(' · ');
  const pill = running
    ? { cls: 'pill-amber', text: `${Math.round(progress?.percent ?? 0)}%` }
    : last
      ? last.ok
        ? { cls: 'pill-green', text: t('webdav.state.ok') }
        : { cls: 'pill-red', text: t('webdav.state.failed') }
      : { cls: 'pill-grey', text: t('webdav.state.never') };
  const lastError = last && !last.ok && !running && last.error ? webdavErrorText(last.error) : null;
  const addressLower = form.url.trim().toLowerCase();
  const misleading = isMisleadingAddress(form.url);
  const addressHint = misleading
    ? t('serverAddress.misleading')
    : addressLower.startsWith('http://')
    ? t('webdav.error.urlInsecure')
    : addressLower !== '' && !addressLower.startsWith('https://')
      ? t('webdav.error.urlScheme')
      : t('webdav.urlHint');
  const spinner = <Loader2 size={14} className="spin" />;

  return (
    <section className="card" data-testid="webdav-card">
      <div className="card-head">
        <div>
          <h2>{t('webdav.title')}</h2>
          <p className="muted">{t('webdav.desc')}</p>
        </div>
        {configured ? (
          <label className="switch-label">
            {t('webdav.autoLabel')}
            <Switch checked={form.enabled} label={t('webdav.autoLabel')} onChange={(v) => update({ enabled: v })} testId="webdav-auto" />
          </label>
        ) : (
          <button type="button" onClick={() => setSettingsOpen(true)} data-testid="webdav-setup">{t('webdav.configure')}</button>
        )}
      </div>
      {configured && (
        <div className={`card-body webdav-box${form.enabled ? ' active' : ''}`}>
          <div className="webdav-line">
            <span className="path">{form.url.replace(/^https:\/\//i, '').replace(/\/+$/, '')}</span>
            <span className={`pill ${pill.cls}`} data-testid="webdav-pill">{pill.text}</span>
          </div>
          <p className="muted" data-testid="webdav-summary">{running && progress ? t(PHASE_KEYS[progress.phase] ?? progress.phase) : summary}</p>
          <div className="row-buttons">
            <button type="button" disabled={busy} onClick={backUp} title={t('webdav.backupNow')} data-testid="webdav-backup-now">
              {sched.running ? <>{spinner} {t('webdav.backingUp')}</> : <><UploadCloud size={14} /> {t('webdav.backupNow')}</>}
            </button>
            <button type="button" disabled={busy} onClick={() => void list()} title={t('webdav.restore')} data-testid="webdav-restore">
              {op === 'list' || op === 'restore' ? spinner : <RotateCcw size={14} />} {t('webdav.restore')}
            </button>
            <button type="button" onClick={() => setSettingsOpen(true)} title={t('webdav.settings')} aria-label={t('webdav.settings')} data-testid="webdav-settings">
              <Settings size={14} />
            </button>
          </div>
          {running && (
            <div className="progress-bar thin" aria-label={t('webdav.progressAria')}>
              <div style={{ width: `${Math.round(progress?.percent ?? 0)}%` }} />
            </div>
          )}
          {lastError && (
            <p className="error-text" data-testid="webdav-last-error">
              {lastError}
              {lastError !== last?.error && <span className="muted" title={last?.error ?? ''}> · {t('webdav.errorDetail', { detail: '' }).replace(/[:：]\s*$/, '')}</span>}
            </p>
          )}
          {error && <p className="error-text" data-testid="webdav-error">{error}</p>}
        </div>
      )}
      {!configured && error && <p className="error-text" data-testid="webdav-error">{error}</p>}
      {saveError && !settingsOpen && <p className="error-text" role="alert" data-testid="webdav-save-error">{saveError}</p>}

      {settingsOpen && (
        <ModalDialog title={t('webdav.settingsTitle')} onClose={() => { setSettingsOpen(false); setTestResult(null); }} testId="webdav-settings-dialog">
          <div className="form-grid">
            <label>
              {t('webdav.url')}
              <input type="url" value={form.url} placeholder={PRESET_ADDRESS} onChange={(e) => update({ url: e.target.value })} data-testid="webdav-url" />
            </label>
            <p className={(addressLower.startsWith('https://') || addressLower === '') && !misleading ? 'muted' : 'error-text'} data-testid="webdav-url-hint">{addressHint}</p>
            <label>
              {t('webdav.username')}
              <input value={form.username} onChange={(e) => update({ username: e.target.value })} data-testid="webdav-username" />
            </label>
            <label>
              {t('webdav.password')}
              <SecretInput label={t('webdav.password')} autoFocus value={form.password} onChange={(e) => update({ password: e.target.value })}
                onKeyDown={(e) => e.key === 'Enter' && configured && void test()} data-testid="webdav-password" />
            </label>
            <p className="muted">{t('webdav.jianguoyunHint')}</p>
            <h3>{t('webdav.contentTitle')}</h3>
            <p>{t('webdav.includeConfig')} <span className="muted">{t('webdav.always')}</span></p>
            <label className="switch-label">{t('webdav.includeHistory')}
              <Switch checked={form.includeHistory} label={t('webdav.includeHistory')} onChange={(v) => update({ includeHistory: v })} testId="webdav-history" />
            </label>
            <label className="switch-label">{t('webdav.includeAudio')}
              <Switch checked={form.includeAudio} label={t('webdav.includeAudio')} onChange={(v) => update({ includeAudio: v })} testId="webdav-audio" />
            </label>
            {form.includeAudio && <p className="warning-text">{t('webdav.audioOnHint')}</p>}
            <label>
              {t('webdav.intervalLabel')}
              <select value={form.intervalHours} onChange={(e) => update({ intervalHours: Number(e.target.value) })}>
                <option value={24}>{t('webdav.interval.daily')}</option>
                <option value={72}>{t('webdav.interval.every3Days')}</option>
                <option value={168}>{t('webdav.interval.weekly')}</option>
              </select>
            </label>
            <label>
              {t('webdav.keepLabel')}
              <select value={form.keepCount} onChange={(e) => update({ keepCount: Number(e.target.value) })} data-testid="webdav-keep">
                {KEEPS.map((k) => <option key={k} value={k}>{k}</option>)}
              </select>
            </label>
            <p className="muted">{t('webdav.keepHint')}</p>
          </div>
          {saveError && <p className="error-text" role="alert" data-testid="webdav-save-error">{saveError}</p>}
          <div className="modal-foot">
            {testResult && <span className={testResult.ok ? 'ok-text' : 'error-text'} data-testid="webdav-test-result">{testResult.text}</span>}
            <button type="button" disabled={op === 'test' || !configured} onClick={() => void test()} data-testid="webdav-test">
              {op === 'test' && spinner} {t('webdav.test')}
            </button>
            <button type="button" className="primary" onClick={() => { setSettingsOpen(false); setTestResult(null); }} data-testid="webdav-done">{t('webdav.done')}</button>
          </div>
        </ModalDialog>
      )}

      {backups && (
        <ModalDialog title={t('webdav.restoreTitle')} width="picker" onClose={() => setBackups(null)} testId="webdav-restore-list">
          {backups.length === 0 ? (
            <p className="muted">{t('webdav.restoreEmpty')}</p>
          ) : (
            <ul className="restore-list" style={{ maxHeight: 256, overflowY: 'auto' }}>
              {backups.map((b) => (
                <li key={b.name}>
                  <button type="button" className="list-button" onClick={() => setConfirm(b.name)}>
                    <span>{b.name}</span> <span className="muted">{formatBytes(b.size)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div className="modal-foot">
            <button type="button" onClick={() => setBackups(null)}>{t('common.cancel')}</button>
          </div>
        </ModalDialog>
      )}
      {confirm && (
        <ModalDialog title={t('webdav.restoreConfirmTitle')} showCloseButton={false} onClose={() => setConfirm(null)} testId="webdav-restore-confirm">
          <p>{t('webdav.restoreConfirmBody', { name: confirm })}</p>
          <div className="modal-foot">
            <button type="button" onClick={() => setConfirm(null)}>{t('common.cancel')}</button>
            <button type="button" className="danger" onClick={() => void restore(confirm)} data-testid="webdav-restore-ok">{t('webdav.restoreConfirmOk')}</button>
          </div>
        </ModalDialog>
      )}
      {restored && (
        <ModalDialog title={t('webdav.restoreDoneTitle')} locked showCloseButton={false} onClose={() => undefined} testId="webdav-restored">
          <p className="muted">{spinner} {t('webdav.restoreDoneBody')}</p>
        </ModalDialog>
      )}
    </section>
  );
}
