// What both shortcut fields draw the same way: the keys as chips (or the
// recording prompt), the clear button, and the error that clears itself.

import { X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { FIELD_ERROR_MS } from '../hotkeys/captureOwner';
import { useTranslate } from '../i18n/useTranslate';

export function KeyChips({ parts, recording }: { parts: readonly string[]; recording: boolean }) {
  const t = useTranslate();
  if (parts.length === 0) return <>{recording ? t('shortcutInput.pressKeys') : t('shortcut.notSet')}</>;
  return (
    <>
      {parts.map((part, i) => (
        <span key={i}>
          {i > 0 && <span className="plus">+</span>}
          <kbd className="key-chip">{part}</kbd>
        </span>
      ))}
    </>
  );
}

export function ClearShortcutButton({ onClear }: { onClear(): void }) {
  const t = useTranslate();
  return (
    <button type="button" className="icon-button" title={t('shortcutInput.clear')} aria-label={t('shortcutInput.clear')} onClick={onClear}>
      <X size={14} />
    </button>
  );
}

/** The error under a shortcut field; it goes away after FIELD_ERROR_MS. */
export function useFieldError() {
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!error) return;
    const timer = setTimeout(() => setError(null), FIELD_ERROR_MS);
    return () => clearTimeout(timer);
  }, [error]);
  return [error, setError] as const;
}
