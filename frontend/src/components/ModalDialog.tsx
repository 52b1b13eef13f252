// The configuration window's one dialog: a panel over a dimmed page,
// closed by its button, a click outside or Escape, unless it is locked
// while something is being saved. It takes Escape before the page does,
// keeps Tab inside itself and gives focus back to where it was.

import { X } from 'lucide-react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useTranslate } from '../i18n/useTranslate';
import { useBackdropClose } from './useBackdropClose';

export interface ModalDialogProps {
  title: string;
  onClose(): void;
  locked?: boolean;
  showCloseButton?: boolean;
  width?: 'sm' | 'md' | 'lg' | 'guide' | 'correction' | 'picker';
  testId?: string;
  children: ReactNode;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function ModalDialog({ title, onClose, locked = false, showCloseButton = true, width = 'md', testId, children }: ModalDialogProps) {
  const t = useTranslate();
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  const close = useRef(() => {});
  close.current = () => {
    if (!locked) onClose();
  };
  const backdropClose = useBackdropClose(() => close.current());

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        e.preventDefault();
        close.current();
        return;
      }
      if (e.key !== 'Tab' || !panel.current) return;
      const items = [...panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) {
        e.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, []);

  // Read while rendering: a field with autoFocus takes the focus before any effect runs.
  const [before] = useState(() => document.activeElement as HTMLElement | null);
  useEffect(() => {
    const root = panel.current;
    // A field the dialog's content focused itself (autoFocus) keeps the focus.
    if (root && !(document.activeElement instanceof HTMLElement && document.activeElement !== root && root.contains(document.activeElement))) {
      const marked = root.querySelector<HTMLElement>('[data-autofocus]');
      const target =
        (marked && (marked.matches(FOCUSABLE) ? marked : marked.querySelector<HTMLElement>(FOCUSABLE))) ??
        root.querySelector<HTMLElement>(FOCUSABLE) ??
        root;
      target.focus();
    }
    return () => {
      before?.focus?.();
      // A copy fades out where the dialog was, unless the system asks for less motion.
      const node = backdrop.current;
      if (!node || window.matchMedia?.('(prefers-reduced-motion: reduce)').matches) return;
      const ghost = node.cloneNode(true) as HTMLElement;
      ghost.classList.add('modal-closing');
      ghost.setAttribute('aria-hidden', 'true');
      ghost.setAttribute('inert', '');
      for (const el of [ghost, ...ghost.querySelectorAll('[data-testid], [id], [role]')]) {
        el.removeAttribute('data-testid');
        el.removeAttribute('id');
        el.removeAttribute('role');
      }
      document.body.appendChild(ghost);
      setTimeout(() => ghost.remove(), 180);
    };
  }, []);

  return createPortal(
    <div
      ref={backdrop}
      className="modal-backdrop"
      {...backdropClose}
    >
      <div
        ref={panel}
        tabIndex={-1}
        className={`modal-panel modal-${width}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid={testId}
      >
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
    </div>,
    document.body,
  );
}
