// The UI language and the translate function. The main window owns the
// choice; the other pages are told the language by the main window.

import { getSystemUiLanguage } from '../bridge/commands';
import { getSetting, setSetting } from '../bridge/settings';
import { en } from './dictionaries/en';
import { zhCN } from './dictionaries/zh-CN';

export type Language = 'zh-CN' | 'en';
export type LanguagePreference = 'auto' | Language;

export const SUPPORTED_LANGUAGES: readonly Language[] = ['zh-CN', 'en'];
const FALLBACK: Language = 'zh-CN';
const dictionaries: Record<Language, Record<string, string>> = { 'zh-CN': zhCN, en };

let current: Language = FALLBACK;
const listeners = new Set<() => void>();

export function isSupportedLanguage(value: unknown): value is Language {
  return value === 'zh-CN' || value === 'en';
}

export function languageFromSystem(name: string): Language {
  return name.trim().toLowerCase().startsWith('zh') ? 'zh-CN' : 'en';
}

export function normaliseLanguagePreference(value: unknown): LanguagePreference {
  return isSupportedLanguage(value) ? value : 'auto';
}

export function translate(key: string, params?: Record<string, unknown>): string {
  const text = dictionaries[current][key] ?? dictionaries[FALLBACK][key] ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) && params[name] !== undefined ? String(params[name]) : whole,
  );
}

export function getLanguage(): Language {
  return current;
}

export function setLanguage(language: unknown): void {
  if (!isSupportedLanguage(language)) return;
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  if (language === current) return;
  current = language;
  for (const listener of [...listeners]) listener();
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

async function resolvePreference(preference: LanguagePreference): Promise<Language> {
  if (preference !== 'auto') return preference;
  try {
    return languageFromSystem(String(await getSystemUiLanguage()));
  } catch {
    return languageFromSystem(typeof navigator !== 'undefined' ? navigator.language : '');
  }
}

export async function getLanguagePreference(): Promise<LanguagePreference> {
  return normaliseLanguagePreference(await getSetting<string>('ui.language', 'auto'));
}

export async function resolveAndApplyLanguage(): Promise<Language> {
  let preference: LanguagePreference = 'auto';
  try {
    preference = await getLanguagePreference();
  } catch (error) {
    console.warn('[i18n] ui.language unreadable, following the system:', error);
  }
  const language = await resolvePreference(preference);
  setLanguage(language);
  return language;
}

export async function setLanguagePreference(preference: unknown): Promise<Language> {
  const normalised = normaliseLanguagePreference(preference);
  const language = await resolvePreference(normalised);
  setLanguage(language);
  await setSetting('ui.language', normalised);
  return language;
}
