import '@fontsource/nunito/latin-800.css';
import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { whenBridgeOpen } from '../../bridge/core';
import { exposeBridgeGlobal } from '../../bridge/global';
import { languageFromSystem, setLanguage } from '../../i18n';
import { startRecorder } from '../../recorder';
import { installFailureHandlers, prepareMainPage } from '../../shell/startup';
import '../../styles/main.css';
import { BridgeUnreachable } from './BridgeUnreachable';
import { Shell } from './Shell';

async function start(): Promise<void> {
  installFailureHandlers();
  exposeBridgeGlobal();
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
  await prepareMainPage();
  render(<Shell />);
  // Dictation works from start-up, whatever page shows.
  startRecorder().catch((error: unknown) => console.error('[recorder] start failed:', error));
}

void start();
