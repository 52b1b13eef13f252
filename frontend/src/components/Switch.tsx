// An on/off switch that stores at once: a button with the switch role, so
// it is read and pressed like a checkbox.

export interface SwitchProps {
  checked: boolean;
  onChange(next: boolean): void;
  disabled?: boolean;
  label: string;
  testId?: string;
  className?: string;
  /**
   * The stored value is not read yet: the switch keeps its place unseen,
   * so a page never shows a default that flips a moment later.
   */
  pending?: boolean;
}

export function Switch({ checked, onChange, disabled = false, label, testId, className, pending = false }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-busy={pending || undefined}
      aria-label={label}
      disabled={disabled || pending}
      style={pending ? { visibility: 'hidden' } : undefined}
      className={['switch', checked && 'on', className].filter(Boolean).join(' ')}
      data-testid={testId}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-thumb" />
    </button>
  );
}
