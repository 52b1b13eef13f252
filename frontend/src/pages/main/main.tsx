import '@fontsource/nunito/latin-800.css';
import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { whenBridgeOpen, whenCredentials } from '../../bridge/core';
import { exposeBridgeGlobal } from '../../bridge/global';
import { installNativePaste } from '../../bridge/nativePaste';
import { initAiEnabledSwitch, setAiSwitchRecorderHooks } from '../../cleanup/aiSwitch';
import { ActivePresetIndicator } from '../../cleanup/presets';
import { followServerCleanupInTray } from '../../cleanup/trayCleanup';
import { getLanguage, languageFromSystem, setLanguage } from '../../i18n';
import { createRecorder, getRecorder, startRecorder } from '../../recorder';
import type { RecorderController } from '../../recorder/recorderController';
import { registerShellService } from '../../shell/services';
import { APP_VERSION, installFailureHandlers, prepareMainPage, registerProviderFactory } from '../../shell/startup';
import '../../styles/main.css';
import '../../styles/diagnostics.css';
import { currentThemeId, loadTheme } from '../../theme/themes';
import { startUpdateNotificationPublisher } from '../../update/notificationPublisher';
import { startUpdateService, stopUpdateService } from '../../update/updateService';
import { BridgeUnreachable } from './BridgeUnreachable';
import { Shell } from './Shell';
import { webdavScheduler } from '../settings/webdavSync';

// What the shell starts as it mounts. Dictation works from start-up,
// whatever page shows.
function registerShellServices(recorder: RecorderController): void {
  setAiSwitchRecorderHooks({
    setAiEnabledCache: (enabled) => recorder.setAiEnabledCache(enabled),
    showAiCleanupToggled: (enabled) => recorder.showAiCleanupToggled(enabled),
    showAiCleanupRefused: (text) => recorder.showAiCleanupRefused(text),
  });
  registerShellService({ name: 'theme', start: loadTheme });
  registerShellService({ name: 'ai-switch', start: initAiEnabledSwitch });
  let stopTrayCleanup: (() => void) | null = null;
  registerShellService({
    name: 'tray-cleanup',
    start: () => {
      stopTrayCleanup ??= followServerCleanupInTray();
    },
    stop: () => {
      stopTrayCleanup?.();
      stopTrayCleanup = null;
    },
  });
  registerShellService({ name: 'preset-indicator', start: () => ActivePresetIndicator.load() });
  registerShellService({ name: 'recorder', start: startRecorder, stop: () => recorder.cleanup() });
  registerShellService({ name: 'webdav-scheduler', start: () => webdavScheduler().start() });
  registerShellService({ name: 'update', start: startUpdateService, stop: stopUpdateService });
  let stopPublisher: (() => void) | null = null;
  registerShellService(
    {
      name: 'update-notification',
      start: () => {
        stopPublisher ??= startUpdateNotificationPublisher({
          now: () => Date.now(),
          recorderIdle: () => recorder.getState() === 'idle',
          currentVersion: () => APP_VERSION,
          theme: currentThemeId,
          locale: getLanguage,
        });
      },
      stop: () => {
        stopPublisher?.();
        stopPublisher = null;
      },
    },
    { outsideOnboarding: true },
  );
}

async function start(): Promise<void> {
  installFailureHandlers();
  await whenCredentials();
  exposeBridgeGlobal();
  installNativePaste();
  const root = createRoot(document.getElementById('root')!);
  const render = (content?: ReactNode) =>
    root.render(
      <StrictMode>
        <BridgeUnreachable />
        {content}
      </StrictMode>,
    );
  // Until the stored preference can be read, texts follow the web view's
  // language, as "auto" does when the native layer cannot answer.
  setLanguage(languageFromSystem(navigator.language));
  // An empty background while connecting; a notice if the program stays out
  // of reach, and the page itself as soon as the bridge is up.
  render();
  await whenBridgeOpen();
  registerProviderFactory(async (mode) => void (await createRecorder(mode)));
  await prepareMainPage();
  // A failed creation was logged at its step; the recorder is still made, on the default mode.
  registerShellServices(getRecorder() ?? (await createRecorder()));
  render(<Shell />);
}

void start();
