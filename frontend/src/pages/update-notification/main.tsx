import { ArrowRight, X } from 'lucide-react';
import { StrictMode, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { emitTo, invoke, subscribe, whenBridgeOpen } from '../../bridge/core';
import { exposeBridgeGlobal } from '../../bridge/global';
import { applyPayloadLocale } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import '../../styles/transparent.css';
import '../../styles/update-notification.css';
import { applyTheme } from '../../theme/themes';
import { CARD_WIDTH, newer, type Snapshot } from './card';

function UpdateNotificationApp() {
  const t = useTranslate();
  const [snapshot, setSnapshot] = useState<Snapshot>({ revision: 0, data: null });
  const [sending, setSending] = useState(false);
  const [sendFailed, setSendFailed] = useState(false);
  // The whole content, card and its margins: the window is sized to it.
  const frame = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const take = (next: unknown) => setSnapshot((cur) => newer(cur, next));
    const unlisten = subscribe('update-notification-state', take);
    void whenBridgeOpen()
      .then(() => invoke('get_update_notification'))
      .then(take)
      .catch((e: unknown) => console.warn('[update-notification] state unreadable', e));
    return unlisten;
  }, []);

  useEffect(() => {
    applyPayloadLocale(snapshot.data);
    if (snapshot.data) applyTheme(snapshot.data.theme);
    setSendFailed(false);
  }, [snapshot.data]);

  // The window follows the card's measured height.
  useLayoutEffect(() => {
    const el = frame.current;
    if (!el || !snapshot.data) return;
    const fit = () =>
      void invoke('fit_update_notification', {
        revision: snapshot.revision,
        width: CARD_WIDTH,
        height: el.getBoundingClientRect().height,
        devicePixelRatio: window.devicePixelRatio,
      }).catch((e: unknown) => console.warn('[update-notification] fit failed', e));
    const raf = requestAnimationFrame(fit);
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    window.addEventListener('resize', fit);
    return () => {
      cancelAnimationFrame(raf);
      observer.disconnect();
      window.removeEventListener('resize', fit);
    };
  }, [snapshot]);

  const data = snapshot.data;
  const busy = sending || data?.installing === true;
  const send = (action: 'install' | 'later') => {
    if (!data || busy) return;
    setSending(true);
    setSendFailed(false);
    emitTo('main', 'update-notification-action', { action, version: data.version })
      .catch(() => setSendFailed(true))
      .finally(() => setSending(false));
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && send('later');
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  if (!data) return null;
  return (
    <div className="update-frame" ref={frame}>
      <div className="update-card" data-testid="update-card" data-revision={snapshot.revision}>
        <button type="button" className="update-close" aria-label={t('update.dismiss')} title={t('update.dismiss')} disabled={busy} onClick={() => send('later')} data-testid="update-later">
          <X size={12} />
        </button>
        <div className="update-head">
          <img src="./icon.svg" alt="" width={28} height={28} />
          <strong>{t('update.readyTitle')}</strong>
        </div>
        <div className="update-versions" data-testid="update-versions">
          <span>v{data.currentVersion}</span>
          <ArrowRight size={12} />
          <span>v{data.version}</span>
        </div>
        {sendFailed ? (
          <p className="update-alert" role="alert">{t('update.actionFailed')}</p>
        ) : (
          data.installFailed && <p className="update-alert" role="alert">{t('update.installFailed')}</p>
        )}
        <button type="button" className="update-action" title={t('update.restartHint')} disabled={busy} onClick={() => send('install')} data-testid="update-install">
          {busy && <span className="spinner small" />}
          {busy ? t('update.restarting') : t('update.restartNow')}
        </button>
      </div>
    </div>
  );
}

exposeBridgeGlobal();
document.addEventListener('contextmenu', (e) => e.preventDefault());
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <UpdateNotificationApp />
  </StrictMode>,
);
