// Checks a recorded shortcut before a field or the onboarding stores it.

import { getSetting, settingDefault, testShortcut, notifyShortcutsChanged } from '../bridge';
import { translate } from '../i18n';
import { isPrimaryKey } from './keyNames';
import { reloadKeyFallback } from './keyFallback';
import { reservedShortcutError, shortcutsEquivalent } from './shortcutModel';

export type PageCheck = (candidate: string) => string | null | Promise<string | null>;

export interface CandidateDeps {
  testShortcut(accelerator: string): Promise<unknown>;
}

const bridgeDeps: CandidateDeps = { testShortcut };

/** Reserved first, then the page's own check, then whether another program holds the combination. */
export async function checkShortcutCandidate(
  candidate: string,
  pageCheck?: PageCheck,
  deps: CandidateDeps = bridgeDeps,
): Promise<string | null> {
  const reserved = reservedShortcutError(candidate);
  if (reserved) return reserved;
  const own = pageCheck ? await pageCheck(candidate) : null;
  if (own) return own;
  if (!isPrimaryKey(candidate.trim())) {
    // Only a definite "cannot register" is a clash; a failed test says nothing.
    const free = await deps.testShortcut(candidate).catch(() => true);
    if (free === false) return translate('shortcutInput.conflictOther');
  }
  return null;
}

export async function checkHandsFreeAgainstPtt(candidate: string): Promise<string | null> {
  if (candidate.trim() === '') return null;
  let ptt = 'ControlRight';
  try {
    ptt = await getSetting<string>('shortcutPTT', 'ControlRight');
  } catch {
    // The default is what the native side uses too when the store is down.
  }
  return shortcutsEquivalent(ptt, candidate) ? translate('settings.shortcuts.conflictPtt') : null;
}

/** Tells the native side and the key fallback that the stored hands-free key changed. */
export async function handsFreeShortcutChanged(): Promise<void> {
  notifyShortcutsChanged();
  await reloadKeyFallback().catch(() => undefined);
}

export const defaultHandsFreeKey = () => settingDefault<string>('shortcutHandsFree', 'AltRight') || 'AltRight';
