// The settings window: a large panel over the main window with its
// sections on the left. Closing it goes back Home; Escape leaves it open,
// since the shortcut fields inside listen for every key.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useBackdropClose } from '../../components/useBackdropClose';
import { useTranslate } from '../../i18n/useTranslate';
import '../../styles/settings-pages.css';
import '../../styles/history.css';
import '../../styles/engine.css';
import '../../styles/usage.css';
import { DiagnosticsPage } from '../diagnostics/DiagnosticsPage';
import { AppearancePage } from './AppearancePage';
import { GeneralSettingsPage } from './GeneralSettingsPage';
import { UsageStatsPage } from './UsageStatsPage';

const SECTIONS = [
  { id: 'general', key: 'settingsNav.general' },
  { id: 'appearance', key: 'settingsNav.appearance' },
  { id: 'usage', key: 'stats.title' },
  { id: 'diagnostics', key: 'settingsNav.diagnostics' },
] as const;
type SectionId = (typeof SECTIONS)[number]['id'];

export function SettingsWindow() {
  const t = useTranslate();
  const navigate = useNavigate();
  const [section, setSection] = useState<SectionId>('general');
  // Each section opens at its top, not where the last one was scrolled to.
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [section]);
  const close = () => navigate('/');
  const backdropClose = useBackdropClose(close);
  return (
    <div
      className="settings-backdrop"
      {...backdropClose}
    >
      <div className="settings-window" role="dialog" aria-label={t('settings.title')} data-testid="settings-window">
        <nav className="settings-nav">
          {SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
              className={section === s.id ? 'settings-nav-item active' : 'settings-nav-item'}
              aria-current={section === s.id ? 'page' : undefined}
              data-testid={`section-${s.id}`}
              onClick={() => setSection(s.id)}
            >
              {t(s.key)}
            </button>
          ))}
        </nav>
        <div className="settings-content" ref={content}>
          {section === 'general' && <GeneralSettingsPage />}
          {section === 'appearance' && <AppearancePage />}
          {section === 'usage' && <UsageStatsPage />}
          {section === 'diagnostics' && <DiagnosticsPage />}
        </div>
        <button type="button" className="icon-button settings-close" aria-label={t('common.close')} title={t('common.close')} onClick={close}>
          <X size={18} />
        </button>
      </div>
    </div>
  );
}
