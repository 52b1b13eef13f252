import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { exposeBridgeGlobal } from '../../bridge/global';
import { initRuntimeConfig } from '../../config/runtimeConfig';
import { resolveAndApplyLanguage } from '../../i18n';
import '../../styles/main.css';
import { MainApp } from './MainApp';

async function start(): Promise<void> {
  exposeBridgeGlobal();
  await initRuntimeConfig();
  await resolveAndApplyLanguage();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <MainApp />
    </StrictMode>,
  );
}

void start();
