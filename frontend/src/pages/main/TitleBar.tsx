import { Minus, Square, X } from 'lucide-react';
import { close, maximize, minimize } from '../../bridge';
import { useTranslate } from '../../i18n/useTranslate';

const ignore = (call: () => Promise<unknown>) => () => void call().catch((e) => console.warn('[window]', e));

/** The frameless window's caption: drag region, product name and window buttons. */
export function TitleBar() {
  const t = useTranslate();
  return (
    <header className="titlebar" data-testid="titlebar">
      <div className="titlebar-brand">
        <img src="./icon.svg" alt="" width={18} height={18} />
        <span className="product-name">Vokra</span>
      </div>
      <div className="titlebar-buttons">
        <button type="button" aria-label={t('window.minimize')} title={t('window.minimize')} onClick={ignore(minimize)}>
          <Minus size={14} />
        </button>
        <button type="button" aria-label={t('window.maximize')} title={t('window.maximize')} onClick={ignore(maximize)}>
          <Square size={12} />
        </button>
        <button type="button" className="close" aria-label={t('window.close')} title={t('window.close')} onClick={ignore(close)}>
          <X size={14} />
        </button>
      </div>
    </header>
  );
}
