// One window-wide flag: some form on the page differs from what is stored.
// Pages raise it while editing and lower it on save, cancel or leaving, so a
// test that reads the stored values can warn that they are not what is shown.

type Listener = (unsaved: boolean) => void;

let unsaved = false;
const listeners = new Set<Listener>();

export const hasUnsavedChanges = () => unsaved;

export function setUnsavedChanges(value: boolean): void {
  if (value === unsaved) return;
  unsaved = value;
  for (const listener of [...listeners]) listener(value);
}

export function subscribeUnsavedChanges(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
