import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { subscribe } from '../../bridge/core';
import { exposeBridgeGlobal } from '../../bridge/global';
import { applyPayloadLocale } from '../../i18n';
import '../../styles/transparent.css';

// The overlay window's page: draws what the main window's client sends.
function OverlayApp() {
  const [state, setState] = useState<unknown>(null);
  useEffect(
    () =>
      subscribe('overlay-state', (payload) => {
        applyPayloadLocale(payload);
        setState(payload);
      }),
    [],
  );
  return <div className="overlay-stage" data-has-state={state !== null} />;
}

exposeBridgeGlobal();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <OverlayApp />
  </StrictMode>,
);
