// The pieces every settings page repeats: its title with the subtitle, and
// a card headed by a title, a description and the switch that stores it.

import type { ReactNode } from 'react';
import { Switch } from './Switch';

export function PageTitle({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div>
      <h1 className="page-title" title={subtitle}>
        {title}
      </h1>
      <p className="muted">{subtitle}</p>
    </div>
  );
}

export interface SwitchHeadProps {
  title: ReactNode;
  /** What the switch is called for assistive technology. */
  label: string;
  description: ReactNode;
  checked: boolean;
  disabled?: boolean;
  /** Not read yet: see `Switch`. */
  pending?: boolean;
  onChange(next: boolean): void;
  testId?: string;
}

export function SwitchHead({ title, label, description, checked, disabled, pending, onChange, testId }: SwitchHeadProps) {
  return (
    <div className="card-head">
      <div>
        {title}
        {description}
      </div>
      <Switch checked={checked} disabled={disabled} pending={pending} label={label} onChange={onChange} testId={testId} />
    </div>
  );
}

/** Why a change was not stored, beside the control that made it. */
export function RefusalLine({ text, testId = 'setting-error' }: { text: string; testId?: string }) {
  return text ? (
    <p className="field-error" role="alert" data-testid={testId}>
      {text}
    </p>
  ) : null;
}
