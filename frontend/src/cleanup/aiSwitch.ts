// The clean-up on/off switch that the title bar, the AI clean-up page, the
// tray menu and the AI-toggle key all flip, and the cache of the server
// clean-up source. The recorder plugs in its own cache and toast through
// `setAiSwitchRecorderHooks`, so this module does not depend on it.

import { getSetting, onAiCleanupChanged, onAiCleanupRefused, onAiCleanupToggleRequested, setSetting, setTrayAiEnabled } from '../bridge';
import { StoredChoice } from '../bridge/storedChoice';
import { errorText } from '../errors/errorCodes';
import { translate } from '../i18n';
import { readServerAiSource, type ServerAiSource } from './policy';

export interface AiSwitchRecorderHooks {
  /** Keeps the recorder's copy current; a running recording keeps its own snapshot. */
  setAiEnabledCache(enabled: boolean): void;
  /** Shows the on/off toast; the recorder shows it only while idle. */
  showAiCleanupToggled(enabled: boolean): void;
  /** Says why a tray click left the switch as it was; the tray may be all the user sees. */
  showAiCleanupRefused?(text: string): void;
}

let hooks: AiSwitchRecorderHooks | null = null;
let enabled = true;
let loaded = false;
// The stored value against the flips: a refused flip shows what is stored again.
let choice = new StoredChoice<boolean>();
let initialised: Promise<void> | null = null;
const listeners = new Set<(enabled: boolean) => void>();
// Why the last flip was not stored, from whichever control or key made it,
// kept as the failure so that it is said in the language of the moment;
// gone once the store has a value again. Every view of the switch says it.
let refusal: { error: unknown } | null = null;

export function setAiSwitchRecorderHooks(next: AiSwitchRecorderHooks | null): void {
  hooks = next;
}

export const getAiEnabled = () => enabled;
export const isAiEnabledLoaded = () => loaded;
export const getAiSwitchRefusal = () => (refusal ? translate('writeFailed.save', { message: errorText(refusal.error) }) : '');

function setRefusal(next: { error: unknown } | null): void {
  if (next === null && refusal === null) return;
  refusal = next;
  for (const listener of [...listeners]) listener(enabled);
}

export function subscribeAiEnabled(listener: (enabled: boolean) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function publish(value: boolean): void {
  if (value === enabled) return;
  enabled = value;
  for (const listener of [...listeners]) listener(value);
}

/** Once at client boot: read, sync the tray, follow the tray and the toggle key. */
export function initAiEnabledSwitch(): Promise<void> {
  initialised ??= (async () => {
    const ticket = choice.readSent();
    choice.readArrived(ticket, await getSetting<boolean>('aiEnabled', true));
    const stored = choice.shown() ?? enabled;
    publish(stored);
    hooks?.setAiEnabledCache(stored);
    void setTrayAiEnabled(stored);
    // What is stored once the last queued write of the switch has landed,
    // whoever wrote it (the tray, this page, another window). It is told
    // before the answer to a write of this page, so it counts as older than
    // any write still waiting for its answer: that answer decides.
    onAiCleanupChanged((value) => {
      // A value stored since the refusal answers it.
      setRefusal(null);
      choice.storedBeforePending(value);
      const shown = choice.shown() ?? value;
      publish(shown);
      hooks?.setAiEnabledCache(shown);
    });
    // The tray's click was not followed: the switch stays as stored, and
    // the user, who may see only the tray, is told why.
    onAiCleanupRefused((refusal) => {
      const text = refusal.error !== undefined
        ? translate('overlay.toastAiCleanupNotSaved', { message: errorText(refusal.error) })
        : translate('overlay.toastAiCleanupUnavailable');
      // The switch says why only a write was refused; an unavailable item
      // leaves nothing to save, so an older reason would only mislead.
      setRefusal(refusal.error !== undefined ? { error: refusal.error } : null);
      hooks?.showAiCleanupRefused?.(text);
    });
    onAiCleanupToggleRequested(() => void setAiEnabled(!enabled, { showToast: true }).catch((e: unknown) => console.warn('[ai-switch]', e)));
    // Marked on the next frame so switches first appear without an animation.
    const nextFrame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn: () => void) => setTimeout(fn, 0);
    nextFrame(() => {
      loaded = true;
      for (const listener of [...listeners]) listener(enabled);
    });
  })();
  return initialised;
}

/**
 * Shows and stores the switch; a refused write shows the stored value again,
 * says why (`getAiSwitchRefusal`) and throws. The tray follows the store by
 * itself once the write has landed.
 */
export async function setAiEnabled(value: boolean, options: { showToast?: boolean } = {}): Promise<void> {
  const before = enabled;
  const mine = choice.writeSent(value);
  setRefusal(null);
  publish(value);
  hooks?.setAiEnabledCache(value);
  try {
    await setSetting('aiEnabled', value);
  } catch (error) {
    choice.writeSettled(mine, false);
    const back = choice.shown() ?? before;
    setRefusal({ error });
    publish(back);
    hooks?.setAiEnabledCache(back);
    throw error;
  }
  choice.writeSettled(mine, true);
  const shown = choice.shown() ?? value;
  publish(shown);
  hooks?.setAiEnabledCache(shown);
  if (options.showToast) hooks?.showAiCleanupToggled(value);
}

export const toggleAiEnabled = () => setAiEnabled(!enabled);

let serverAiSource: ServerAiSource = 'managed';
const sourceListeners = new Set<(source: ServerAiSource) => void>();

function publishServerAiSource(value: ServerAiSource): void {
  if (value === serverAiSource) return;
  serverAiSource = value;
  for (const listener of [...sourceListeners]) listener(value);
}

export async function loadServerAiSource(): Promise<ServerAiSource> {
  publishServerAiSource(readServerAiSource(await getSetting<string>('server.aiSource', 'managed')));
  return serverAiSource;
}

export const getServerAiSource = () => serverAiSource;

export function setServerAiSourceCache(value: unknown): void {
  publishServerAiSource(readServerAiSource(value));
}

/** Told when the cached source changes (the providers page flipped it, or it was read afresh). */
export function subscribeServerAiSource(listener: (source: ServerAiSource) => void): () => void {
  sourceListeners.add(listener);
  return () => sourceListeners.delete(listener);
}

/** Back to the state before boot (for tests). */
export function resetAiSwitchForTests(): void {
  hooks = null;
  enabled = true;
  loaded = false;
  choice = new StoredChoice<boolean>();
  initialised = null;
  refusal = null;
  listeners.clear();
  serverAiSource = 'managed';
  sourceListeners.clear();
}
