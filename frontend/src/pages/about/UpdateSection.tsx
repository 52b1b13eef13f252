import { useState } from 'react';
import { useTranslate } from '../../i18n/useTranslate';
import { checkNow, installPendingUpdate } from '../../update/updateService';
import { useUpdateState } from '../../update/useUpdateState';

// What the update service knows, and the two things the user can ask of it.
export function UpdateSection() {
  const t = useTranslate();
  const s = useUpdateState();
  const [asked, setAsked] = useState(false);
  const latest = s.versionInfo?.latestVersion ?? '';
  // Failures of our own are dictionary keys; the native layer's are sentences.
  const shown = (text: string) => (text.startsWith('update.') ? t(text) : text);

  let status: string;
  if (s.phase === 'installing') status = t('about.installing');
  else if (s.phase === 'checking') status = t('about.checking');
  else if (s.phase === 'downloading') status = t('about.downloading', { version: latest, percent: Math.round(s.downloadPercent) });
  else if (s.pending) status = t('about.downloaded', { version: s.pending.version });
  else if (s.error || s.versionInfo?.error) status = t('about.checkFailed');
  else if (s.versionInfo?.hasUpdate) status = t('about.updateAvailable', { version: latest });
  else if (s.checkedAt !== null) status = t('about.upToDate');
  else status = t('about.neverChecked');

  const busy = s.phase !== 'idle';
  return (
    <section className="card update-section" data-testid="update-section">
      <h2>{t('about.updateSection')}</h2>
      <p data-testid="update-status">{status}</p>
      {s.checkedAt !== null && <p className="muted">{t('about.lastChecked', { time: new Date(s.checkedAt).toLocaleString() })}</p>}
      {(s.installError ?? s.error) && <p className="update-error" data-testid="update-error">{shown(s.installError ?? s.error ?? '')}</p>}
      <div className="about-buttons">
        <button
          type="button"
          className="chip-button"
          disabled={busy || asked}
          data-testid="update-check"
          onClick={() => {
            setAsked(true);
            void checkNow().finally(() => setAsked(false));
          }}
        >
          {t('about.checkUpdate')}
        </button>
        {s.pending && (
          <button type="button" className="chip-button primary" disabled={busy} title={t('about.readyHint')} data-testid="update-install" onClick={() => void installPendingUpdate()}>
            {t('about.installNow')}
          </button>
        )}
      </div>
    </section>
  );
}
