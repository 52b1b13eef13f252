// The push-to-talk field: records key names (or a mouse button through the
// native capture) and stores the normalised text through onChange.

import { useEffect, useRef, useState } from 'react';
import { onMouseShortcutCaptured } from '../bridge';
import { captureOwner } from '../hotkeys/captureOwner';
import type { PageCheck } from '../hotkeys/candidates';
import { checkPttCandidate, MOUSE_COMMIT_DELAY_MS, PttRecording } from '../hotkeys/pttRecording';
import { pttShortcutLabels, shiftShortcutWarning } from '../hotkeys/shortcutModel';
import { useTranslate } from '../i18n/useTranslate';
import { ClearShortcutButton, KeyChips, useFieldError } from './ShortcutParts';

export interface PttShortcutFieldProps {
  value: string;
  onChange(value: string): void;
  label?: string;
  description?: string;
  validate?: PageCheck;
}

export function PttShortcutField({ value, onChange, label, description, validate }: PttShortcutFieldProps) {
  const t = useTranslate();
  const [id] = useState(() => Symbol('ptt-field'));
  const [recording, setRecording] = useState<PttRecording | null>(null);
  const [live, setLive] = useState('');
  const [error, setError] = useFieldError();
  const [mouseWarning, setMouseWarning] = useState(false);
  const latest = useRef({ onChange, validate });
  latest.current = { onChange, validate };

  const stop = () => {
    captureOwner.stop(id);
    setRecording(null);
    setLive('');
  };

  useEffect(() => {
    if (value !== 'MButton') setMouseWarning(false);
  }, [value]);

  useEffect(() => {
    if (!recording) return;
    const apply = async (text: string, fromMouse: boolean) => {
      const message = await checkPttCandidate(text, latest.current.validate);
      if (message) return setError(message);
      latest.current.onChange(text);
      if (fromMouse && text === 'MButton') setMouseWarning(true);
    };
    const down = (e: KeyboardEvent) => {
      if (captureOwner.claim(id, e) && recording.keyDown(e.code, e.repeat)) setLive(recording.live);
    };
    const up = (e: KeyboardEvent) => {
      if (!captureOwner.claim(id, e)) return;
      const text = recording.keyUp(e.code);
      if (text === null) return;
      stop();
      void apply(text, false);
    };
    const blur = () => captureOwner.blur();
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    window.addEventListener('blur', blur);
    const unlisten = onMouseShortcutCaptured((payload) => {
      if (!captureOwner.owns(id)) return;
      const text = recording.mouse(payload?.setting ?? '');
      if (text === null) return;
      stop();
      setTimeout(() => void apply(text, true), MOUSE_COMMIT_DELAY_MS);
    });
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      window.removeEventListener('blur', blur);
      unlisten();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recording]);

  useEffect(() => () => captureOwner.stop(id), [id]);

  const toggle = () => {
    setError(null);
    if (recording) return stop();
    const next = new PttRecording();
    setRecording(next);
    captureOwner.start(id, stop);
  };

  const shown = recording ? live : value;
  const labels = pttShortcutLabels(shown);
  const shiftWarning = recording ? null : shiftShortcutWarning(value);
  return (
    <div className="shortcut-field">
      {label && <div className="field-label">{label}</div>}
      {description && <div className="field-description">{description}</div>}
      <div className="shortcut-row">
        <button type="button" className={`shortcut-box${recording ? ' recording' : ''}`} aria-label={label} onClick={toggle}>
          <KeyChips parts={labels} recording={recording !== null} />
        </button>
        {!recording && value && (
          <ClearShortcutButton onClear={() => onChange('')} />
        )}
      </div>
      {error && (
        <div className="field-error" role="alert">
          {error}
        </div>
      )}
      {!error && mouseWarning && value === 'MButton' && <div className="field-warning">{t('shortcutInput.middleMouseWarning')}</div>}
      {!error && shiftWarning && <div className="field-warning">{shiftWarning}</div>}
    </div>
  );
}
