import { useEffect, useState } from 'react';
import { getSetting, getStats, subscribe, SHORTCUTS_CHANGED_EVENT, type Stats } from '../../bridge';
import { TextWithKeyChip } from '../../components/KeyChip';
import { getLanguage } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { handsFreeLabel } from '../../shell/hotkeyStep';
import { homeFigures, type Figure } from '../../stats/homeStats';
import { FeedbackForm } from './FeedbackForm';
import { NoticeBanner } from './NoticeBanner';

function useHandsFreeLabel(): string {
  const [label, setLabel] = useState('');
  useEffect(() => {
    let live = true;
    const read = () =>
      getSetting<string>('shortcutHandsFree', 'AltRight')
        .catch(() => 'AltRight')
        .then((value) => live && setLabel(handsFreeLabel(value)));
    void read();
    window.addEventListener(SHORTCUTS_CHANGED_EVENT, read);
    return () => {
      live = false;
      window.removeEventListener(SHORTCUTS_CHANGED_EVENT, read);
    };
  }, []);
  return label;
}

function FigureText({ figure }: { figure: Figure }) {
  return (
    <>
      <span className="stat-value">{figure.value}</span>
      <span className="stat-unit">{figure.unit}</span>
      {figure.extra && (
        <>
          <span className="stat-value">{figure.extra.value}</span>
          <span className="stat-unit">{figure.extra.unit}</span>
        </>
      )}
    </>
  );
}

export function HomePage() {
  const t = useTranslate();
  const keyLabel = useHandsFreeLabel();
  const [stats, setStats] = useState<Stats | null>(null);

  useEffect(() => {
    let live = true;
    const read = () => void getStats().then((s) => live && setStats(s));
    read();
    const unlisten = subscribe('history-updated', read);
    return () => {
      live = false;
      unlisten();
    };
  }, []);

  const figures = homeFigures(stats, getLanguage());
  return (
    <div className="page home-page" data-testid="home-page">
      <h1 className="page-title">{t('home.title')}</h1>
      <p className="muted">
        <TextWithKeyChip text={t('home.subtitle')} label={keyLabel} />
      </p>
      <NoticeBanner />
      {stats && figures.isNewUser && (
        <div className="hint-box" data-testid="new-user-hint">
          <TextWithKeyChip text={t('home.newUserHint')} label={keyLabel} />
        </div>
      )}
      <div className="stat-grid" data-testid="home-stats">
        <div className="stat-card" data-stat="time">
          <div className="stat-label">{t('home.statTotalTime')}</div>
          <div>
            <FigureText figure={figures.timeSpent} />
          </div>
        </div>
        <div className="stat-card" data-stat="chars">
          <div className="stat-label">{t('home.statChars')}</div>
          <div>
            <span className="stat-value">{figures.chars}</span>
            <span className="stat-unit">{t('home.unitChars')}</span>
          </div>
        </div>
        <div className="stat-card" data-stat="saved">
          <div className="stat-label">{t('home.statSavedTime')}</div>
          <div>
            <FigureText figure={figures.timeSaved} />
          </div>
        </div>
        <div className="stat-card" data-stat="speed">
          <div className="stat-label">{t('home.statSpeed')}</div>
          <div>
            <span className="stat-value">{figures.speed}</span>
            <span className="stat-unit">{t('home.unitCharsPerMinute')}</span>
          </div>
        </div>
      </div>
      <FeedbackForm />
    </div>
  );
}
