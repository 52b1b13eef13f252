// The configuration window's one dialog: a panel over a dimmed page,
// closed by its button, a click outside or Escape, unless it is locked
// while something is being saved.

import { X } from 'lucide-react';
import { useEffect, useId, type ReactNode } from 'react';
import { useTranslate } from '../i18n/useTranslate';

export interface ModalDialogProps {
  title: string;
  onClose(): void;
  locked?: boolean;
  showCloseButton?: boolean;
  width?: 'sm' | 'md' | 'lg';
  testId?: string;
  children: ReactNode;
}

export function ModalDialog({ title, onClose, locked = false, showCloseButton = true, width = 'md', testId, children }: ModalDialogProps) {
  const t = useTranslate();
  const titleId = useId();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !locked) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [locked, onClose]);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !locked && onClose()}>
      <div className={`modal-panel modal-${width}`} role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId}>
        <div className="modal-head">
          <h2 id={titleId}>{title}</h2>
          {showCloseButton && (
            <button type="button" className="icon-button" aria-label={t('common.close')} disabled={locked} onClick={onClose}>
              <X size={16} />
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}
