// The main window's frame: title bar, sidebar, the routed page, and the
// onboarding over it on first start. Nothing is drawn until the onboarding
// state is known, so a returning user never sees the onboarding flash. The
// services registered for the shell start as it mounts and stop with it.

import { useEffect, useState } from 'react';
import { HashRouter, Navigate, Route, Routes, useNavigate } from 'react-router';
import { getSetting, subscribe } from '../../bridge';
import { needsOnboarding } from '../../shell/onboarding';
import { REDIRECTS, type RoutePath } from '../../shell/routes';
import { setOnboardingShowing, startShellServices } from '../../shell/services';
import { AboutPage } from '../about/AboutPage';
import { AiProvidersPage } from '../ai-service/AiProvidersPage';
import { AiCleanupPage } from '../ai-instructions/AiCleanupPage';
import { HomePage } from '../home/HomePage';
import { HotwordsPage } from '../hotwords/HotwordsPage';
import { Onboarding } from '../onboarding/Onboarding';
import { VoiceEnginePage } from '../voice-engine/VoiceEnginePage';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';

/** Routes whose pages exist; the others get no sidebar entry and an empty page. */
const BUILT: ReadonlySet<RoutePath> = new Set<RoutePath>(['/', '/voice-engine', '/hotwords', '/ai-instructions', '/ai-service', '/about']);

function OpenAboutListener() {
  const navigate = useNavigate();
  useEffect(() => subscribe('open-about', () => navigate('/about')), [navigate]);
  return null;
}

function Frame({ onboarding, onOnboardingDone }: { onboarding: boolean; onOnboardingDone: () => void }) {
  return (
    <div className="app-frame" data-testid="app-frame">
      <TitleBar />
      <div className="app-body">
        <Sidebar built={BUILT} />
        <main className="main-area">
          <Routes>
            <Route path="/" element={<HomePage />} />
            <Route path="/voice-engine" element={<VoiceEnginePage />} />
            <Route path="/hotwords" element={<HotwordsPage />} />
            <Route path="/ai-instructions" element={<AiCleanupPage />} />
            <Route path="/ai-service" element={<AiProvidersPage />} />
            <Route path="/about" element={<AboutPage />} />
            {Object.entries(REDIRECTS).map(([from, to]) => (
              <Route key={from} path={from} element={<Navigate to={to} replace />} />
            ))}
            <Route path="*" element={<div className="page" data-testid="unbuilt-page" />} />
          </Routes>
        </main>
      </div>
      <OpenAboutListener />
      {onboarding && <Onboarding onDone={onOnboardingDone} />}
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
