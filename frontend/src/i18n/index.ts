// The UI language and the translate function. The main window owns the
// choice; the other pages are told the language by the main window.

import { en, zhCN } from './dictionaries';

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

function lookup(language: Language, key: string): string | undefined {
  const dictionary = dictionaries[language];
  // Own keys only: "constructor" or "toString" are not texts.
  return Object.prototype.hasOwnProperty.call(dictionary, key) ? dictionary[key] : undefined;
}

/**
 * The text for the key in the current language, else in Chinese, else the
 * key itself. `{name}` placeholders take the params' values; one without a
 * value (absent, undefined or null) stays as written.
 */
export function translate(key: string, params?: Record<string, unknown>): string {
  return translateIn(current, key, params);
}

/** As `translate`, in the given language whatever the page shows. */
export function translateIn(language: Language, key: string, params?: Record<string, unknown>): string {
  const name = String(key);
  const text = lookup(language, name) ?? lookup(FALLBACK, name) ?? name;
  if (!params) return text;
  // Odd pieces are placeholders. A value that ends (or starts) with
  // full-width punctuation, as "千问（百炼）" does, carries its own spacing,
  // so the text's space beside it goes.
  // A Chinese character and a Latin letter or digit that meet where a value
  // joins the text get a space between them ("打开 Groq 控制台"), as the
  // texts write their own names; a Chinese value joins Chinese text unspaced.
  let out = '';
  let dropLeadingSpace = false;
  let valueEnd = '';
  text.split(/(\{\w+\})/).forEach((piece, i) => {
    if (i % 2 === 0) {
      const rest = dropLeadingSpace ? piece.replace(/^[ \u00a0]+/, '') : piece;
      out += (needsSpace(valueEnd, rest.charAt(0)) ? ' ' : '') + rest;
      valueEnd = '';
      return;
    }
    const placeholder = piece.slice(1, -1);
    const value = Object.prototype.hasOwnProperty.call(params, placeholder) ? params[placeholder] : undefined;
    if (value === undefined || value === null) {
      out += piece;
      dropLeadingSpace = false;
      return;
    }
    const shown = String(value);
    if (FULL_WIDTH_START.test(shown)) out = out.replace(/[ \u00a0]+$/, '');
    out += (needsSpace(out.slice(-1), shown.charAt(0)) ? ' ' : '') + shown;
    dropLeadingSpace = FULL_WIDTH_END.test(shown);
    valueEnd = shown.slice(-1);
  });
  return out;
}

const HAN = /[\u3400-\u9fff\uf900-\ufaff]/;
const LATIN = /[A-Za-z0-9]/;

/** Whether two characters that meet need a space between them: Chinese beside a Latin letter or digit. */
export const needsSpace = (left: string, right: string): boolean =>
  left !== '' && right !== '' && ((HAN.test(left) && LATIN.test(right)) || (LATIN.test(left) && HAN.test(right)));

const FULL_WIDTH_PUNCTUATION = '\u3001-\u3011\u3014-\u301f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65';
const FULL_WIDTH_START = new RegExp(`^[${FULL_WIDTH_PUNCTUATION}]`);
const FULL_WIDTH_END = new RegExp(`[${FULL_WIDTH_PUNCTUATION}]$`);

/** One piece of a text that marks emphasis with pairs of "**". */
export interface TextPiece {
  text: string;
  emphasis: boolean;
}

/**
 * Splits a text at every "**": the second, fourth, ... pieces are emphasised.
 * Empty pieces are left out, so "**x**" is one emphasised piece.
 */
export function emphasisPieces(text: string): TextPiece[] {
  return text
    .split('**')
    .map((piece, index) => ({ text: piece, emphasis: index % 2 === 1 }))
    .filter((piece) => piece.text !== '');
}

/**
 * Splits a text at its first `{key}` so the key can be drawn as a chip:
 * null when the text has no such placeholder.
 */
export function keyChipParts(text: string): { before: string; after: string } | null {
  const at = text.indexOf('{key}');
  if (at < 0) return null;
  return { before: text.slice(0, at), after: text.slice(at + '{key}'.length) };
}

/**
 * A text shown as a line of its own, read as a sentence: a reason that
 * starts with a plain lower-case word ("the address answers, but…"), as
 * reasons inside other messages do, starts with a capital. A word that is
 * not plain ("invalid_api_key", "sk-…", a path) is a name and stays as it is.
 */
export function asSentence(text: string): string {
  return /^[a-z]+(?=[ ,])/.test(text) ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** A byte count in steps of 1,024: "0 B", "1023 B", "1.5 KB", "12 MB". */
export function formatBytes(count: number): string {
  if (!Number.isFinite(count) || count <= 0) return '0 B';
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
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

/**
 * The overlay and update-notification pages follow the `locale` the main
 * window puts in what it sends them; anything but a supported language is
 * ignored.
 */
export function applyPayloadLocale(payload: unknown): void {
  if (payload !== null && typeof payload === 'object') setLanguage((payload as { locale?: unknown }).locale);
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
