import { AlertCircle, Check, Copy, X } from 'lucide-react';
import { useTranslate } from '../../i18n/useTranslate';
import type { OverlayPageController } from '../../overlay/pageController';
import type { PageState } from '../../overlay/pageModel';

interface CardProps {
  s: PageState;
  controller: OverlayPageController;
}

function CloseButton({ controller }: { controller: OverlayPageController }) {
  const t = useTranslate();
  return (
    <button type="button" className="ov-icon-button" title={t('window.close')} aria-label={t('overlay.dismissAria')} onClick={() => controller.dismiss('user_closed')}>
      <X size={14} />
    </button>
  );
}

export function ResultCard({ s, controller }: CardProps) {
  const t = useTranslate();
  const hint = s.copyFailed
    ? t('overlay.copyFailedHint')
    : s.fallbackReason === 'insertion_timeout'
      ? t('overlay.insertionTimeoutHint')
      : // The clipboard holds the text only once it was copied here.
        s.copied
        ? t('overlay.fallbackHint')
        : t('desktopTexts.fallbackHintCopyFirst');
  return (
    <div className="ov-card ov-result-card" data-overlay-content="">
      <div className="ov-card-head">
        <span className="ov-card-label">{t('overlay.recognizedText')}</span>
        <div className="ov-card-actions">
          <button
            type="button"
            className="ov-copy-button"
            title={s.copied ? t('overlay.copied') : t('overlay.copyTextWithHotkey')}
            aria-keyshortcuts="Control+C"
            disabled={s.fallbackText === ''}
            onClick={() => void controller.copy('button')}
          >
            {s.copied ? <Check size={13} /> : <Copy size={13} />}
            <span>{s.copied ? t('overlay.copied') : t('overlay.copyTextWithHotkey')}</span>
          </button>
          <CloseButton controller={controller} />
        </div>
      </div>
      <p className={s.copyFailed ? 'ov-card-hint ov-copy-failed' : 'ov-card-hint'}>{hint}</p>
      <div className={s.fallbackText === '' ? 'ov-card-text ov-dim' : 'ov-card-text'}>{s.fallbackText === '' ? t('overlay.noText') : s.fallbackText}</div>
    </div>
  );
}

export function FailureCard({ s, controller }: CardProps) {
  const t = useTranslate();
  const recovery =
    s.failureRecovery === 'history' ? t('overlay.failureRecoverFromHistory') : s.failureRecovery === 'none' ? t('overlay.failureNoRecording') : null;
  return (
    <div className="ov-card ov-failure-card" data-overlay-content="">
      <div className="ov-card-head">
        <span className="ov-failure-title">
          <AlertCircle size={16} className="ov-alert-icon" />
          {s.failureTitle || t('overlay.genericError')}
        </span>
        <CloseButton controller={controller} />
      </div>
      {s.failureDetail ? <div className="ov-card-text ov-failure-detail">{s.failureDetail}</div> : null}
      {recovery ? <p className="ov-card-hint">{recovery}</p> : null}
    </div>
  );
}
