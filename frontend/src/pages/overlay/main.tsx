import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { copyText, hideOverlay, overlayReady, overlayRenderAck, setCardHotkeys, setEscapeActionMode } from '../../bridge/commands';
import { invoke, listen, subscribe } from '../../bridge/core';
import { notifyCardDismissed, onCardHotkey } from '../../bridge/events';
import { exposeBridgeGlobal } from '../../bridge/global';
import { addRuntimeEvent } from '../../debug/debugLog';
import { installKeyFallback } from '../../hotkeys/keyFallback';
import { setLanguage } from '../../i18n';
import { OverlayPageController } from '../../overlay/pageController';
import { OverlayApp } from './OverlayApp';
import { measureRender } from './measure';
import '../../styles/transparent.css';
import './overlay.css';

function afterFrames(n: number, callback: () => void): () => void {
  let handle = 0;
  let cancelled = false;
  const step = (left: number) => {
    handle = requestAnimationFrame(() => {
      if (cancelled) return;
      if (left <= 1) callback();
      else step(left - 1);
    });
  };
  step(n);
  return () => {
    cancelled = true;
    cancelAnimationFrame(handle);
  };
}

const controller = new OverlayPageController({
  afterFrames,
  measure: () => measureRender(document, window),
  renderAck: overlayRenderAck,
  copyText,
  setEscapeActionMode,
  setCardHotkeys,
  hideOverlay,
  notifyCardDismissed,
  setLocale: setLanguage,
  log: (level, message, detail) => addRuntimeEvent(level, 'overlay', message, detail),
});

async function start(): Promise<void> {
  document.documentElement.style.background = 'transparent';
  exposeBridgeGlobal();
  installKeyFallback().catch((error: unknown) => console.warn('[overlay] key fallback unavailable:', error));
  onCardHotkey((event) => controller.onCardHotkey(event));
  subscribe<unknown>('overlay-ping', (seq) => {
    invoke('overlay_pong', { seq: typeof seq === 'number' && seq >= 0 ? Math.floor(seq) : 0 }).catch(() => undefined);
  });
  // Ready goes out only once the native side holds the subscription, or the first payload could be missed.
  await listen('overlay-state', (payload) => controller.receive(payload));
  overlayReady(window.devicePixelRatio).catch(() => undefined);
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <OverlayApp controller={controller} />
  </StrictMode>,
);
start().catch((error: unknown) => console.error('[overlay] start failed:', error));
