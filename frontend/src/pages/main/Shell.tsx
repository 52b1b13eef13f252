// The main window's frame: title bar, sidebar, the routed page, and the
// onboarding over it on first start. Nothing is drawn until the onboarding
// state is known, so a returning user never sees the onboarding flash. The
// services registered for the shell start as it mounts and stop with it.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { HashRouter, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { getSetting, subscribe } from '../../bridge';
import { needsOnboarding } from '../../shell/onboarding';
import { REDIRECTS, type RoutePath } from '../../shell/routes';
import { setOnboardingShowing, startShellServices } from '../../shell/services';
import { AboutPage } from '../about/AboutPage';
import { AiProvidersPage } from '../ai-service/AiProvidersPage';
import { AiCleanupPage } from '../ai-instructions/AiCleanupPage';
import { DiagnosticsPage } from '../diagnostics/DiagnosticsPage';
import { HistoryPage } from '../history/HistoryPage';
import { HomePage } from '../home/HomePage';
import { HotwordsPage } from '../hotwords/HotwordsPage';
import { VoiceEnginePage } from '../voice-engine/VoiceEnginePage';
import { SettingsWindow } from '../settings/SettingsWindow';
import { Onboarding } from '../onboarding/Onboarding';
import { useUpdateState } from '../../update/useUpdateState';
import { InstallingScreen } from './InstallingScreen';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';

/** Routes whose pages exist; the others get no sidebar entry and an empty page. */
const BUILT: ReadonlySet<RoutePath> = new Set<RoutePath>(['/', '/hotwords', '/ai-instructions', '/ai-service', '/about', '/history', '/voice-engine', '/settings', '/diagnostics']);

function OpenAboutListener() {
  const navigate = useNavigate();
  useEffect(() => subscribe('open-about', () => navigate('/about')), [navigate]);
  return null;
}

/** The routed page's scroller: each page opens at its top, not where the last one was scrolled to. */
export function MainArea({ children }: { children: ReactNode }) {
  const area = useRef<HTMLElement>(null);
  const { pathname } = useLocation();
  useEffect(() => {
    if (area.current) area.current.scrollTop = 0;
  }, [pathname]);
  return (
    <main className="main-area" ref={area}>
      {children}
    </main>
  );
}

function Frame({ onboarding, onOnboardingDone }: { onboarding: boolean; onOnboardingDone: () => void }) {
  // A screen over the whole window hides the frame from the mouse only: the
  // keyboard would still reach its buttons (the window's own close among
  // them) unseen, so the frame is inert while one is up.
  const installing = useUpdateState().phase === 'installing';
  const covered = onboarding || installing;
  return (
    <div className="app-frame" data-testid="app-frame">
      <TitleBar inert={covered} />
      <div className="app-body" inert={covered}>
        <Sidebar built={BUILT} />
        <MainArea>
          <Routes>
            <Route path="/" element={<HomePage />} />
            <Route path="/hotwords" element={<HotwordsPage />} />
            <Route path="/ai-instructions" element={<AiCleanupPage />} />
            <Route path="/ai-service" element={<AiProvidersPage />} />
            <Route path="/about" element={<AboutPage />} />
            <Route path="/diagnostics" element={<DiagnosticsPage />} />
            <Route path="/history" element={<HistoryPage />} />
            <Route path="/voice-engine" element={<VoiceEnginePage />} />
            <Route path="/settings" element={<SettingsWindow />} />
            {Object.entries(REDIRECTS).map(([from, to]) => (
              <Route key={from} path={from} element={<Navigate to={to} replace />} />
            ))}
            <Route path="*" element={<div className="page" data-testid="unbuilt-page" />} />
          </Routes>
        </MainArea>
      </div>
      <OpenAboutListener />
      {onboarding && <Onboarding onDone={onOnboardingDone} />}
      <InstallingScreen />
    </div>
  );
}

export function Shell() {
  const [onboarding, setOnboarding] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    const stopServices = startShellServices();
    getSetting<string>('onboardingVersion', '')
      .then((stored) => live && setOnboarding(needsOnboarding(stored)))
      .catch((error) => {
        console.warn('[shell] onboardingVersion unreadable:', error);
        if (live) setOnboarding(false);
      });
    return () => {
      live = false;
      stopServices();
    };
  }, []);

  useEffect(() => {
    if (onboarding !== null) setOnboardingShowing(onboarding);
  }, [onboarding]);

  if (onboarding === null) return <div className="app-empty" />;
  return (
    <HashRouter>
      <Frame onboarding={onboarding} onOnboardingDone={() => setOnboarding(false)} />
    </HashRouter>
  );
}
