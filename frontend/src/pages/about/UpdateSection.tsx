import { useState } from 'react';
import { nativeFailureText } from '../../errors/nativeFailures';
import { getLanguage } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { checkNow, installPendingUpdate, type UpdateState } from '../../update/updateService';
import { useUpdateState } from '../../update/useUpdateState';

type Translate = ReturnType<typeof useTranslate>;

/** The status line, by priority; nothing before the first check. */
export function updateStatus(s: UpdateState, t: Translate): string | null {
  const latest = s.versionInfo?.latestVersion ?? '';
  if (s.phase === 'installing') return t('about.installing');
  if (s.pending) return t('about.downloaded', { version: s.pending.version });
  if (s.phase === 'checking') return t('about.checking');
  if (s.checkedAt === null) return null;
  if (s.phase === 'downloading') return t('about.downloading', { version: latest, percent: Math.round(s.downloadPercent) });
  if (s.error || s.versionInfo?.error) return t('about.checkFailed');
  if (s.versionInfo?.hasUpdate) return t('about.updateAvailable', { version: latest });
  return t('about.upToDate');
}

// What each browser engine says when nothing answered a fetch at all.
const NOTHING_ANSWERED = new Set(['Failed to fetch', 'NetworkError when attempting to fetch resource.', 'Load failed']);

/** Why the last check failed, in the page's language where the reason is one the check gives. */
export function checkFailureReason(error: string, t: Translate): string {
  const status = /^HTTP (\d{3})$/.exec(error);
  if (status) return t('updateCheck.http', { status: status[1] });
  if (error === 'manifest download_path is not on this server') return t('updateCheck.foreignDownload');
  if (NOTHING_ANSWERED.has(error)) return t('err.noAnswer');
  if (/timed? ?out|timeout/i.test(error)) return t('updateCheck.timedOut');
  if (/JSON/.test(error)) return t('updateCheck.notManifest');
  return nativeFailureText(error);
}

// What the update service knows, and the two things the user can ask of it.
export function UpdateSection() {
  const t = useTranslate();
  const s = useUpdateState();
  const [asked, setAsked] = useState(false);
  // Failures of our own are dictionary keys; the native layer's are its
  // English sentences, told in the page's language where the page knows them.
  const shown = (text: string) => (text.startsWith('update.') ? t(text) : nativeFailureText(text));
  const status = updateStatus(s, t);
  // A check that answered with a failure says why, as every refusal does.
  const checkError = s.versionInfo?.error && s.phase !== 'checking' ? checkFailureReason(s.versionInfo.error, t) : null;
  const error = s.installError ?? s.error;
  const errorLine = error ? shown(error) : checkError;
  const time = (ms: number) => new Date(ms).toLocaleString(getLanguage(), { hour12: false });

  let button;
  if (s.pending && s.phase !== 'installing') {
    button = (
      <button type="button" className="chip-button" data-testid="update-install" onClick={() => void installPendingUpdate()}>
        {t('about.installNow')}
      </button>
    );
  } else if (s.phase === 'downloading' || s.phase === 'installing') {
    button = (
      <button type="button" className="chip-button" disabled>
        <span className="spinner small" /> {t(s.phase === 'downloading' ? 'about.downloadingShort' : 'about.installingShort')}
      </button>
    );
  } else {
    const checking = s.phase === 'checking' || asked;
    button = (
      <button
        type="button"
        className="chip-button"
        disabled={checking}
        data-testid="update-check"
        onClick={() => {
          setAsked(true);
          void checkNow().finally(() => setAsked(false));
        }}
      >
        {t(checking ? 'about.checkingShort' : 'about.checkUpdate')}
      </button>
    );
  }

  return (
    <section className="card update-section" data-testid="update-section">
      <h2>{t('about.updateSection')}</h2>
      {status && <p data-testid="update-status">{status}</p>}
      {errorLine && (
        <p className="update-error field-error" role="alert" data-testid="update-error">
          {errorLine}
        </p>
      )}
      {s.pending && <p className="muted">{t('about.readyHint')}</p>}
      {s.checkedAt !== null && <p className="muted">{t('about.lastChecked', { time: time(s.checkedAt) })}</p>}
      <div className="about-buttons">{button}</div>
    </section>
  );
}
