// Hotwords: the built-in set of AI terms and the user's categories, each
// switched on or off. The active words, built-in set first and then the
// categories in order, cut at the limit, are what every recording sends.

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
