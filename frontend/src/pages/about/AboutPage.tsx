import { ExternalLink } from 'lucide-react';
import { LinkFailure, useOpenLink } from '../useOpenLink';
import { useTranslate } from '../../i18n/useTranslate';
import { APP_VERSION } from '../../shell/startup';
import { UpdateSection } from './UpdateSection';

const RELEASES_URL = 'https://github.com/vokra-app/vokra/releases';
const REPOSITORY_URL = 'https://github.com/vokra-app/vokra';
const RELEASE_ITEMS = 7;

export function AboutPage() {
  const t = useTranslate();
  const link = useOpenLink();
  const open = (url: string) => () => link.open(url);
  return (
    <div className="page about-page" data-testid="about-page">
      <header className="about-header">
        <img src="./icon.svg" alt="" width={56} height={56} />
        <div>
          <h1 className="product-name about-name">Vokra</h1>
          <p className="muted">{t('about.tagline')}</p>
          <p className="muted credit">© 2026 Vokra</p>
          <div className="about-buttons">
            <button type="button" className="chip-button" title={t('about.viewReleases')} onClick={open(RELEASES_URL)} data-testid="version-button">
              v{APP_VERSION}
            </button>
            <button type="button" className="chip-button" title="GitHub" onClick={open(REPOSITORY_URL)}>
              <ExternalLink size={12} /> GitHub
            </button>
          </div>
          <LinkFailure failure={link.failure} />
        </div>
      </header>
      <UpdateSection />
      <section className="card">
        <h2>{t('about.releaseNotes', { version: APP_VERSION })}</h2>
        <ul className="release-notes">
          {Array.from({ length: RELEASE_ITEMS }, (_, i) => (
            <li key={i}>{t(`release.${APP_VERSION}.${i + 1}`)}</li>
          ))}
        </ul>
      </section>
    </div>
  );
}
