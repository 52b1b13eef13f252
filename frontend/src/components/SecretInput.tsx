// A password field with a button that shows or hides what was typed; the
// button is named after the field ("Show Password").

import { Eye, EyeOff } from 'lucide-react';
import { useState, type InputHTMLAttributes } from 'react';
import { useTranslate } from '../i18n/useTranslate';

export interface SecretInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type'> {
  /** What the field holds, as its label shows it. */
  label: string;
}

export function SecretInput({ label, className, ...input }: SecretInputProps) {
  const t = useTranslate();
  const [shown, setShown] = useState(false);
  return (
    <span className="row secret-input">
      <input {...input} className={className ?? 'text-input grow'} type={shown ? 'text' : 'password'} aria-label={input['aria-label'] ?? label} />
      <button type="button" className="icon-button" aria-label={t(shown ? 'ui.hidePassword' : 'ui.showPassword', { label })} aria-pressed={shown} onClick={() => setShown(!shown)}>
        {shown ? <EyeOff size={14} /> : <Eye size={14} />}
      </button>
    </span>
  );
}
