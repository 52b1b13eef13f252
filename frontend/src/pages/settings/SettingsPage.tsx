// The general settings page as far as backups go: the backup and migration
// card and the WebDAV card.

import { useTranslate } from '../../i18n/useTranslate';
import './backupCards.css';
import { BackupCard } from './BackupCard';
import { WebdavCard } from './WebdavCard';

export function SettingsPage() {
  const t = useTranslate();
  return (
    <div className="page settings-page" data-testid="settings-page">
      <h1 className="page-title">{t('nav.settings')}</h1>
      <BackupCard />
      <WebdavCard />
    </div>
  );
}
