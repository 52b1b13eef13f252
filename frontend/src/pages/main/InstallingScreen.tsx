import { useTranslate } from '../../i18n/useTranslate';
import { useUpdateState } from '../../update/useUpdateState';

// Covers the window while the installer starts: the program is about to end.
export function InstallingScreen() {
  const t = useTranslate();
  const s = useUpdateState();
  if (s.phase !== 'installing') return null;
  return (
    <div className="installing-screen" data-testid="installing-screen" role="alertdialog" aria-busy="true">
      <div className="spinner" />
      <h2>{t('update.installingTitle', { version: s.pending?.version ?? '' })}</h2>
      <p>{t('update.installingDesc')}</p>
      <p className="muted">{t('update.doNotClose')}</p>
    </div>
  );
}
