import { AlertOctagon, AlertTriangle, Info, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { openUrl } from '../../bridge';
import { getBackendBaseUrl } from '../../config/runtimeConfig';
import { getLanguage, subscribeLanguage } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { APP_VERSION } from '../../shell/startup';
import { dismissNotice, fetchNotice, type Notice } from '../../update/notice';

const REFRESH_MS = 3 * 60 * 60 * 1000;
const ICONS = { info: Info, warning: AlertTriangle, critical: AlertOctagon };

// The companion server's notice, read when Home shows, every three hours
// and when the language changes.
export function NoticeBanner() {
  const t = useTranslate();
  const [notice, setNotice] = useState<Notice | null>(null);
  useEffect(() => {
    let live = true;
    const load = () => void fetchNotice(getBackendBaseUrl(), APP_VERSION, getLanguage()).then((n) => live && setNotice(n));
    load();
    const timer = setInterval(load, REFRESH_MS);
    const unsubscribe = subscribeLanguage(load);
    return () => {
      live = false;
      clearInterval(timer);
      unsubscribe();
    };
  }, []);
  if (!notice) return null;
  const Icon = ICONS[notice.level];
  return (
    <div className={`notice-banner notice-${notice.level}`} data-testid="notice-banner" role="status">
      <Icon size={18} />
      <div className="notice-text">
        <strong>{notice.title}</strong>
        {notice.body && <p className="notice-body">{notice.body}</p>}
        {notice.linkUrl && (
          <button type="button" className="link-button" onClick={() => void openUrl(notice.linkUrl!)}>
            {notice.linkLabel || notice.linkUrl.replace(/\/+$/, '')}
          </button>
        )}
      </div>
      {notice.dismissible && (
        <button
          type="button"
          className="icon-button"
          aria-label={t('notice.dismiss')}
          title={t('notice.dismiss')}
          data-testid="notice-dismiss"
          onClick={() => {
            const id = notice.id;
            setNotice(null);
            void dismissNotice(id);
          }}
        >
          <X size={14} />
        </button>
      )}
    </div>
  );
}
