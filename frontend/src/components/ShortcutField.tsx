// The general shortcut field: records an accelerator (or a single primary
// key, or a mouse button through the native capture) by pressing it.

import { useEffect, useId, useRef, useState } from 'react';
import { onMouseShortcutCaptured } from '../bridge';
import { captureOwner } from '../hotkeys/captureOwner';
import { checkShortcutCandidate, type PageCheck } from '../hotkeys/candidates';
import { shortcutDisplayParts, shortcutFromKeyEvent } from '../hotkeys/shortcutModel';
import { useTranslate } from '../i18n/useTranslate';
import { ClearShortcutButton, KeyChips, useFieldError } from './ShortcutParts';

export interface ShortcutFieldProps {
  value: string;
  onChange(value: string): void;
  label?: string;
  description?: string;
  validate?: PageCheck;
  comboOnly?: boolean;
  allowMouseShortcut?: boolean;
  allowClear?: boolean;
}

export function ShortcutField({
  value,
  onChange,
  label,
  description,
  validate,
  comboOnly = false,
  allowMouseShortcut = false,
  allowClear = true,
}: ShortcutFieldProps) {
  const t = useTranslate();
  const [id] = useState(() => Symbol('shortcut-field'));
  const labelId = useId();
  const [recording, setRecording] = useState(false);
  const [candidate, setCandidate] = useState<string | null>(null);
  const [error, setError] = useFieldError();
  const committing = useRef(false);
  const live = useRef({ candidate, onChange, validate });
  live.current = { candidate, onChange, validate };

  const stop = () => {
    captureOwner.stop(id);
    setRecording(false);
    setCandidate(null);
  };

  const apply = async (next: string) => {
    const message = await checkShortcutCandidate(next, live.current.validate);
    if (message) setError(message);
    else live.current.onChange(next);
  };

  useEffect(() => {
    if (!recording) return;
    const down = (e: KeyboardEvent) => {
      if (!captureOwner.claim(id, e)) return;
      const next = shortcutFromKeyEvent(e, { comboOnly });
      if (next) setCandidate(next);
    };
    const up = (e: KeyboardEvent) => {
      if (!captureOwner.claim(id, e)) return;
      const next = live.current.candidate;
      if (!next || committing.current) return;
      committing.current = true;
      stop();
      void apply(next).finally(() => {
        committing.current = false;
      });
    };
    const blur = () => captureOwner.blur();
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    window.addEventListener('blur', blur);
    const unlisten =
      !comboOnly || allowMouseShortcut
        ? onMouseShortcutCaptured((payload) => {
            const setting = payload?.setting;
            if (!captureOwner.owns(id) || !setting || committing.current) return;
            committing.current = true;
            stop();
            setTimeout(() => {
              void apply(setting).finally(() => {
                committing.current = false;
              });
            }, 400);
          })
        : () => undefined;
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      window.removeEventListener('blur', blur);
      unlisten();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recording, comboOnly, allowMouseShortcut]);

  useEffect(() => () => captureOwner.stop(id), [id]);

  const toggle = () => {
    setError(null);
    committing.current = false;
    if (recording) {
      stop();
      return;
    }
    setRecording(true);
    captureOwner.start(id, stop);
  };

  const shown = recording ? candidate : value;
  const parts = shown ? shortcutDisplayParts(shown) : [];
  return (
    <div className="shortcut-field">
      {label && (
        <div className="field-label" id={labelId}>
          {label}
        </div>
      )}
      {description && <div className="field-description">{description}</div>}
      <div className="shortcut-row">
        <button
          type="button"
          className={`shortcut-box${recording ? ' recording' : ''}`}
          aria-labelledby={label ? labelId : undefined}
          data-testid="shortcut-box"
          onClick={toggle}
        >
          <KeyChips parts={parts} recording={recording} />
        </button>
        {allowClear && !recording && value && (
          <ClearShortcutButton onClear={() => onChange('')} />
        )}
      </div>
      {error && (
        <div className="field-error" role="alert">
          {error}
        </div>
      )}
      {!recording && !error && value === 'MButton' && <div className="field-warning">{t('shortcutInput.middleMouseWarning')}</div>}
    </div>
  );
}
