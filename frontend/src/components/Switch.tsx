// An on/off switch that stores at once: a button with the switch role, so
// it is read and pressed like a checkbox.

export interface SwitchProps {
  checked: boolean;
  onChange(next: boolean): void;
  disabled?: boolean;
  label: string;
  testId?: string;
  className?: string;
}

export function Switch({ checked, onChange, disabled = false, label, testId, className }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={['switch', checked && 'on', className].filter(Boolean).join(' ')}
      data-testid={testId}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-thumb" />
    </button>
  );
}
