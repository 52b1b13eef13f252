// Server mode's cards: the companion server's address, saved then checked
// through its health answer, and the recognition language it is asked for.

import { Info, Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { getBackendBaseUrl, getDefaultBackendBaseUrl, resetBackendBaseUrl, setBackendBaseUrl, ServerAddressError, wsUrlFor } from '../../config/runtimeConfig';
import { classifyServerError, errorText } from '../../errors/errorCodes';
import { useStoredSetting } from '../../components/useStoredSetting';
import { useConnectionStatus } from '../../components/useConnectionStatus';
import { asSentence } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { getCompanionConnection, getRecorder } from '../../recorder';
import { noteServerHealth } from '../../cleanup/serverCleanup';
import { checkCompanionHealth, SOCKET_REFUSED_REASON } from '../../config/companionHealth';
import { addressProblem, healthNotice, isInsecureAddress, sameAddress } from '../../recorder/engineChecks';
import { setUnsavedChanges } from '../../shell/unsavedChanges';
import { checkNow, resetUpdateState } from '../../update/updateService';

type Tone = 'success' | 'warning' | 'error';
interface Notice {
  tone: Tone;
  text: string;
  detail?: string;
  /** A failed check of `url`: only a socket to it opened after the mark (see `connectedToSince`) answers it. */
  failedCheck?: { url: string; mark: number };
}

export function NoticeLine({ notice, testId }: { notice: Notice; testId: string }) {
  return (
    <div className={`notice ${notice.tone}`} role={notice.tone === 'error' ? 'alert' : 'status'} data-testid={testId}>
      <p>{notice.text}</p>
      {/* The space keeps the two sentences apart in what a screen reader and a copy read. */}
      {notice.detail && <>{' '}<p className="small notice-detail">{asSentence(notice.detail)}</p></>}
    </div>
  );
}

export function ServerAddressCard() {
  const t = useTranslate();
  const defaultUrl = getDefaultBackendBaseUrl();
  const [saved, setSaved] = useState(getBackendBaseUrl());
  const [field, setField] = useState(getBackendBaseUrl());
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const busyRef = useRef(false);
  // A server nothing answered at may come back: a connection to that
  // address made after the check, whose server answered as a companion
  // does, says so. Any other connection (the old address's socket coming
  // back, one that opened before the check, a peer that never answers)
  // leaves the failure standing.
  const status = useConnectionStatus();
  useEffect(() => {
    const connection = getCompanionConnection();
    if (status !== 'connected' || !connection) return;
    const settle = () =>
      setNotice((shown) => {
        const failed = shown?.failedCheck;
        if (!failed || !connection.connectedToSince(wsUrlFor(failed.url), failed.mark)) return shown;
        return { tone: 'success', text: t('connection.connected') };
      });
    settle();
    return connection.onAnswered(settle);
  }, [status, t]);

  const unsaved = !sameAddress(field, saved);
  useEffect(() => setUnsavedChanges(unsaved), [unsaved]);
  useEffect(() => () => setUnsavedChanges(false), []);

  // `keys`: the notice for a server that nothing answered at, and for one that answered but is no companion.
  const afterChange = async (url: string, prefix: string, keys: { unreachable: string; failed: string }) => {
    setField(url);
    setSaved(url);
    setUnsavedChanges(false);
    await getRecorder()?.reconnectProvider().catch(() => undefined);
    // Updates come from the companion server's origin: what the old one
    // offered no longer holds.
    await resetUpdateState().catch(() => undefined);
    void checkNow();
    const health = await checkCompanionHealth(url);
    noteServerHealth(health);
    if (health.kind === 'companion') {
      setNotice({ tone: health.asr ? 'success' : 'warning', text: healthNotice(health, prefix) });
    } else if (health.kind === 'no-socket') {
      setNotice({ tone: 'warning', text: t('server.socketRefused', { prefix, reason: t(SOCKET_REFUSED_REASON) }) });
    } else {
      const mark = getCompanionConnection()?.opens ?? 0;
      const c = classifyServerError(health.failure, !sameAddress(url, defaultUrl));
      // Only a server that never answered is unreachable.
      const unreachable = c.code === 'server_unreachable' || c.code === 'server_timeout';
      // A server that answered as something else stays so until a check passes.
      const failedCheck = unreachable ? { url, mark } : undefined;
      setNotice({ tone: 'error', text: t(unreachable ? keys.unreachable : keys.failed, { message: c.message }), detail: c.detail, failedCheck });
    }
  };

  const run = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const save = () =>
    run(async () => {
      const problem = addressProblem(field);
      if (problem === 'empty') return setNotice({ tone: 'warning', text: t('server.urlEmpty') });
      if (problem === 'invalid') return setNotice({ tone: 'warning', text: t('server.urlInvalid', { example: defaultUrl }) });
      if (problem === 'misleading') return setNotice({ tone: 'warning', text: t('serverAddress.misleading') });
      let url: string;
      try {
        url = await setBackendBaseUrl(field);
      } catch (error) {
        const detail = error instanceof ServerAddressError ? t(error.key) : errorText(error);
        // The address in force is still the old one.
        await setBackendBaseUrl(saved).catch(() => undefined);
        return setNotice({ tone: 'error', text: t('server.saveFailed'), detail });
      }
      await afterChange(url, t('server.savedPrefix'), { unreachable: 'server.savedButUnreachable', failed: 'addressCheck.savedButFailed' });
    });

  const restore = () =>
    run(async () => {
      try {
        await resetBackendBaseUrl();
      } catch (error) {
        return setNotice({ tone: 'error', text: t('server.saveFailed'), detail: errorText(error) });
      }
      await afterChange(defaultUrl, t('server.restoredPrefix', { url: defaultUrl }), { unreachable: 'server.restoredButUnreachable', failed: 'addressCheck.restoredButFailed' });
    });

  return (
    <section className="card" data-testid="server-address-card">
      <div className="card-head">
        <div>
          <h2 className="card-title row">
            {t('server.title')}
            <span className="info-icon" title={t('server.help')} aria-label={t('server.help')}>
              <Info size={14} />
            </span>
            {unsaved && (
              <span className="badge amber" data-testid="unsaved-badge">
                {t('server.unsaved')}
              </span>
            )}
          </h2>
          <p className="small muted">{t('server.desc')}</p>
        </div>
      </div>
      <div className="card-body">
        <div className="row">
          <input
            className="text-input grow"
            data-testid="server-address"
            value={field}
            placeholder={defaultUrl}
            spellCheck={false}
            onChange={(e) => {
              setField(e.target.value);
              setNotice(null);
            }}
            onKeyDown={(e) => e.key === 'Enter' && void save()}
          />
          <button type="button" className="button primary" data-testid="save-address" disabled={busy} onClick={() => void save()}>
            {busy && <Loader2 size={14} className="spin" />}
            {busy ? t('server.savingAndTesting') : t('server.saveAndTest')}
          </button>
          {!sameAddress(saved, defaultUrl) && (
            <button type="button" className="button" disabled={busy} onClick={() => void restore()}>
              {t('server.restoreDefault')}
            </button>
          )}
        </div>
        {isInsecureAddress(unsaved ? field : saved) && (
          <p className="small amber-text" data-testid="insecure-warning">
            {t('writeFailed.insecure')}
          </p>
        )}
        {notice && <NoticeLine notice={notice} testId="address-notice" />}
      </div>
    </section>
  );
}

const LANGUAGES = [
  { value: 'auto', key: 'common.auto' },
  { value: 'zh', key: 'local.lang.zh' },
  { value: 'en', key: 'local.lang.en' },
] as const;

export function ServerLanguageCard() {
  const t = useTranslate();
  const setting = useStoredSetting<string>('server.language', 'auto', (v) => (v === 'zh' || v === 'en' ? v : 'auto'), () => getRecorder()?.refreshRuntimeSettings());
  const language = setting.value;
  const error = setting.error;
  const choose = (value: string) => setting.set(value);

  return (
    <section className="card">
      <div className="card-head">
        <div>
          <h2 className="card-title row">
            {t('server.languageTitle')}
            <span className="info-icon" title={t('server.languageNote')} aria-label={t('server.languageNote')}>
              <Info size={14} />
            </span>
          </h2>
          <p className="small muted">{t('server.languageShortNote')}</p>
        </div>
        <div className="segmented" role="group" data-testid="server-language" style={{ visibility: language === null ? 'hidden' : 'visible' }}>
          {LANGUAGES.map((l) => (
            <button key={l.value} type="button" className={language === l.value ? 'active' : ''} aria-pressed={language === l.value} onClick={() => void choose(l.value)}>
              {t(l.key)}
            </button>
          ))}
        </div>
      </div>
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
