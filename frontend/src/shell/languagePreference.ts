// The interface language the user picked ("auto" follows the system), read
// from the store and the system and handed to the dictionaries.

import { getSystemUiLanguage } from '../bridge/commands';
import { getSetting, setSetting } from '../bridge/settings';
import { StoredChoice } from '../bridge/storedChoice';
import { getLanguage, languageFromSystem, normaliseLanguagePreference, setLanguage, type Language, type LanguagePreference } from '../i18n';

async function resolvePreference(preference: LanguagePreference): Promise<Language> {
  if (preference !== 'auto') return preference;
  try {
    return languageFromSystem(String(await getSystemUiLanguage()));
  } catch {
    return languageFromSystem(typeof navigator !== 'undefined' ? navigator.language : '');
  }
}

// The stored preference against the user's picks: a late read, or an "auto"
// still asking the system, never undoes a later pick.
const preference = new StoredChoice<LanguagePreference>();

/** The stored preference, or a pick made since that is newer. */
export async function getLanguagePreference(): Promise<LanguagePreference> {
  const ticket = preference.readSent();
  const stored = normaliseLanguagePreference(await getSetting<string>('ui.language', 'auto'));
  preference.readArrived(ticket, stored);
  return preference.shown() ?? stored;
}

/** Applies the stored preference; answers the language in effect. */
export async function resolveAndApplyLanguage(): Promise<Language> {
  const ticket = preference.readSent();
  let stored: LanguagePreference = 'auto';
  try {
    stored = await getLanguagePreference();
  } catch (error) {
    console.warn('[i18n] ui.language unreadable, following the system:', error);
  }
  const language = await resolvePreference(stored);
  if (preference.isNewest(ticket)) setLanguage(language);
  return getLanguage();
}

/**
 * Applies and stores a preference; answers the language it resolves to. When
 * the store refuses it, the stored preference applies again and the failure
 * is thrown.
 */
export async function setLanguagePreference(next: unknown): Promise<Language> {
  const normalised = normaliseLanguagePreference(next);
  const mine = preference.writeSent(normalised);
  // Sent before the system is asked, so picks reach the store in the order they were made.
  const storing = setSetting('ui.language', normalised);
  storing.catch(() => undefined);
  const language = await resolvePreference(normalised);
  if (preference.isNewest(mine)) setLanguage(language);
  try {
    await storing;
  } catch (error) {
    preference.writeSettled(mine, false);
    const back = preference.shown();
    if (back !== null && preference.isNewest(mine)) {
      const again = await resolvePreference(back);
      if (preference.isNewest(mine)) setLanguage(again);
    }
    throw error;
  }
  preference.writeSettled(mine, true);
  return language;
}
