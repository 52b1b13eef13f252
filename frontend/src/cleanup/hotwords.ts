// Hotwords: the built-in set of AI terms and the user's categories, each
// switched on or off. The active words, built-in set first and then the
// categories in order, cut at the limit, are what every recording sends.

import { getSetting, setSetting } from '../bridge';
import { translate } from '../i18n';

export const HOTWORD_LIMIT = 1000;
export const HOTWORD_COUNT_HINT = 200;
export const COLLAPSED_WORD_COUNT = 30;

export interface BuiltinHotwordSet {
  id: string;
  label: string;
  description: string;
  words: readonly string[];
}

export const BUILTIN_HOTWORD_SETS: readonly BuiltinHotwordSet[] = Object.freeze([
  {
    id: 'ai',
    label: 'dict.aiSet',
    description: 'dict.aiSetDesc',
    words: [
      'ChatGPT', 'GPT', 'OpenAI', 'Claude', 'DeepSeek', '豆包', 'Gemini', 'LLM', 'Token', 'Prompt', 'Agent', 'Ollama',
      '千问', '大模型', 'OpenClaw', 'ASR', 'Codex', 'Claude Code', 'Vokra', 'Hermes', 'Vibe Coding', 'Typeless', 'Vibe',
    ],
  },
]);

export interface HotwordTheme {
  id: string;
  name: string;
  words: string[];
}

/** Trimmed, empty entries and repeats dropped, first occurrences kept in order. */
export function dedupeWords(words: readonly unknown[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const word of words) {
    if (typeof word !== 'string') continue;
    const trimmed = word.trim();
    if (trimmed === '' || seen.has(trimmed)) continue;
    seen.add(trimmed);
    out.push(trimmed);
  }
  return out;
}

export function splitHotwordInput(text: string): string[] {
  return dedupeWords(text.split(/[,，\n]/));
}

const asList = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const asRecord = (value: unknown): Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};

/** Each built-in set's kept words followed by the user's extra words; sets never touched are left out. */
export function readBuiltinSetWords(storedWords: unknown, storedExtra: unknown): Record<string, string[]> {
  const words = asRecord(storedWords);
  const extras = asRecord(storedExtra);
  const out: Record<string, string[]> = {};
  for (const set of BUILTIN_HOTWORD_SETS) {
    const builtin = new Set(set.words);
    const hasWords = Array.isArray(words[set.id]);
    const extra = dedupeWords(asList(extras[set.id])).filter((w) => !builtin.has(w));
    if (!hasWords && extra.length === 0) continue;
    const kept = hasWords ? dedupeWords(asList(words[set.id])).filter((w) => builtin.has(w)) : [...set.words];
    out[set.id] = dedupeWords([...kept, ...extra]);
  }
  return out;
}

export function effectiveHotwords(
  setWords: Readonly<Record<string, readonly string[]>>,
  setActive: Readonly<Record<string, boolean>>,
  categories: readonly HotwordTheme[],
  categoryActive: Readonly<Record<string, boolean>>,
): string[] {
  const words: unknown[] = [];
  for (const set of BUILTIN_HOTWORD_SETS) if (setActive[set.id] === true) words.push(...(setWords[set.id] ?? []));
  for (const category of categories) if (categoryActive[category.id] === true) words.push(...category.words);
  // Lower categories are the first to be cut.
  return dedupeWords(words).slice(0, HOTWORD_LIMIT);
}

const randomBase36 = (count: number) =>
  Array.from({ length: count }, () => Math.floor(Math.random() * 36).toString(36)).join('');

export const newThemeId = (now = Date.now()) => `theme_${now.toString(36)}_${randomBase36(4)}`;

/** Stored categories read back: nameless or non-object entries dropped, ids repaired. */
export function normalizeHotwordThemes(stored: unknown, now = Date.now()): { themes: HotwordTheme[]; repaired: boolean } {
  const taken = new Set<string>();
  const themes: HotwordTheme[] = [];
  let repaired = false;
  for (const item of asList(stored)) {
    if (item === null || typeof item !== 'object' || Array.isArray(item)) continue;
    const raw = item as Record<string, unknown>;
    const name = typeof raw.name === 'string' ? raw.name.trim() : '';
    if (name === '') continue;
    let id = typeof raw.id === 'string' ? raw.id.trim() : '';
    if (id === '' || taken.has(id)) {
      do id = `custom_${now.toString(36)}_${randomBase36(4)}`;
      while (taken.has(id));
      repaired = true;
    }
    taken.add(id);
    themes.push({ id, name, words: dedupeWords(asList(raw.words)) });
  }
  return { themes, repaired };
}

/** What the recorder sends, from the stored settings as they are (no migration, no writes). */
export function effectiveHotwordsFromSettings(settings: {
  builtinSetWords?: unknown;
  builtinSetExtraWords?: unknown;
  builtinSetActive?: unknown;
  customHotwordThemes?: unknown;
  customThemeActive?: unknown;
}): string[] {
  const setWords = readBuiltinSetWords(settings.builtinSetWords, settings.builtinSetExtraWords);
  for (const set of BUILTIN_HOTWORD_SETS) setWords[set.id] ??= [...set.words];
  const active = (value: unknown) =>
    Object.fromEntries(Object.entries(asRecord(value)).filter(([, on]) => typeof on === 'boolean')) as Record<string, boolean>;
  const { themes } = normalizeHotwordThemes(settings.customHotwordThemes);
  return effectiveHotwords(setWords, active(settings.builtinSetActive), themes, active(settings.customThemeActive));
}

export interface HotwordState {
  setWords: Record<string, string[]>;
  setActive: Record<string, boolean>;
  themes: HotwordTheme[];
  themeActive: Record<string, boolean>;
  effective: string[];
}

const booleans = (value: unknown) =>
  Object.fromEntries(Object.entries(asRecord(value)).filter(([, on]) => typeof on === 'boolean')) as Record<string, boolean>;

/**
 * The hotwords page's state as it opens. Settings never written yet are
 * written now (so the recorder sees the AI set switched on), and the
 * hotwords of an earlier version move once into a category of their own.
 */
/**
 * The stored hotwords, their stored form repaired. A store that refuses the
 * repair (a full disk) still gives what it holds: `onNotSaved` hears why, and
 * the writes stop at the first refusal, so manual words are cleared only once
 * their category is stored.
 */
export async function loadHotwordState(now = Date.now(), onNotSaved?: (error: unknown) => void): Promise<HotwordState> {
  const read = (key: string) => getSetting<unknown>(key, null);
  const [storedWords, storedExtra, storedActive, storedThemes, storedThemeActive, manual] = await Promise.all(
    ['builtinSetWords', 'builtinSetExtraWords', 'builtinSetActive', 'customHotwordThemes', 'customThemeActive', 'manualHotwords'].map(read),
  );
  const fromStore = readBuiltinSetWords(storedWords, storedExtra);
  const setWords: Record<string, string[]> = {};
  const setActive: Record<string, boolean> = {};
  const activeStored = booleans(storedActive);
  for (const set of BUILTIN_HOTWORD_SETS) {
    setWords[set.id] = fromStore[set.id] ?? [...set.words];
    setActive[set.id] = activeStored[set.id] ?? set.id === 'ai';
  }

  let { themes, repaired } = normalizeHotwordThemes(storedThemes, now);
  const manualWords = dedupeWords(asList(manual));
  const builtinWords = new Set(BUILTIN_HOTWORD_SETS.flatMap((set) => set.words));
  let migrated = false;
  if (themes.length === 0) {
    const own = manualWords.filter((word) => !builtinWords.has(word));
    if (own.length > 0) {
      themes = [{ id: newThemeId(now), name: translate('dict.myTheme'), words: own }];
      migrated = true;
    }
  }
  const themeActiveStored = booleans(storedThemeActive);
  const themeActive = Object.fromEntries(themes.map((theme) => [theme.id, themeActiveStored[theme.id] ?? false]));
  const effective = effectiveHotwords(setWords, setActive, themes, themeActive);

  try {
    if (Object.keys(asRecord(storedWords)).length === 0 || Object.keys(activeStored).length === 0) {
      await setSetting('builtinSetWords', setWords);
      await setSetting('builtinSetActive', setActive);
    }
    const validStoredThemes = normalizeHotwordThemes(storedThemes, now).themes.length > 0;
    if (!validStoredThemes || Object.keys(themeActiveStored).length === 0 || migrated || repaired) {
      await setSetting('customHotwordThemes', themes);
      await setSetting('customThemeActive', themeActive);
    }
    if (manualWords.length > 0) await setSetting('manualHotwords', []);
  } catch (error) {
    if (!onNotSaved) throw error;
    onNotSaved(error);
  }
  return { setWords, setActive, themes, themeActive, effective };
}

/** A new category goes first, switched on; a name already used (ignoring case) adds nothing. */
export function addHotwordCategory(state: HotwordState, name: string, now = Date.now()): HotwordState {
  const trimmed = name.trim();
  if (trimmed === '' || state.themes.some((t) => t.name.toLowerCase() === trimmed.toLowerCase())) return state;
  const theme: HotwordTheme = { id: newThemeId(now), name: trimmed, words: [] };
  return withEffective({ ...state, themes: [theme, ...state.themes], themeActive: { ...state.themeActive, [theme.id]: true } });
}

/** A deleted word leaves every set and category that holds it. */
export function deleteHotword(state: HotwordState, word: string): HotwordState {
  const setWords = Object.fromEntries(Object.entries(state.setWords).map(([id, words]) => [id, words.filter((w) => w !== word)]));
  const themes = state.themes.map((t) => ({ ...t, words: t.words.filter((w) => w !== word) }));
  return withEffective({ ...state, setWords, themes });
}

function withEffective(state: HotwordState): HotwordState {
  return { ...state, effective: effectiveHotwords(state.setWords, state.setActive, state.themes, state.themeActive) };
}
