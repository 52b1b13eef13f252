import { keyChipParts } from '../i18n';

/** A text whose `{key}` placeholder is drawn as a key chip. */
export function TextWithKeyChip({ text, label }: { text: string; label: string }) {
  const parts = keyChipParts(text);
  if (!parts) return <>{text}</>;
  return (
    <>
      {parts.before}
      <kbd className="key-chip">{label}</kbd>
      {parts.after}
    </>
  );
}
