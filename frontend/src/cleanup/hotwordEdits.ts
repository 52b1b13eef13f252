// What the hotwords page does to the hotword state: each edit gives a new
// state with its effective list, and `storeHotwordChanges` writes only the
// settings an edit touched. Also the export of everything as one file.

import { getSetting, setSetting } from '../bridge';
import { fetchHotwords } from '../config/companionRequests';
import { exportTimestamp, saveTextFile } from '../bridge/textExport';
import { translate } from '../i18n';
import { BUILTIN_HOTWORD_SETS, effectiveHotwords, splitHotwordInput, type HotwordState } from './hotwords';

function withEffective(state: HotwordState): HotwordState {
  return { ...state, effective: effectiveHotwords(state.setWords, state.setActive, state.themes, state.themeActive) };
}

const appendNew = (words: readonly string[], input: string) => {
  const have = new Set(words);
  // The check is exact: "gpt" is a different word from "GPT".
  return [...words, ...splitHotwordInput(input).filter((w) => !have.has(w))];
};

export function addWordsToCategory(state: HotwordState, id: string, input: string): HotwordState {
  const themes = state.themes.map((t) => (t.id === id ? { ...t, words: appendNew(t.words, input) } : t));
  return withEffective({ ...state, themes });
}

export function addWordsToBuiltinSet(state: HotwordState, setId: string, input: string): HotwordState {
  return withEffective({ ...state, setWords: { ...state.setWords, [setId]: appendNew(state.setWords[setId] ?? [], input) } });
}

export function moveCategory(state: HotwordState, from: number, to: number): HotwordState {
  const n = state.themes.length;
  if (from === to || from < 0 || to < 0 || from >= n || to >= n) return state;
  const themes = [...state.themes];
  const [moved] = themes.splice(from, 1);
  themes.splice(to, 0, moved);
  return withEffective({ ...state, themes });
}

export function deleteCategory(state: HotwordState, id: string): HotwordState {
  const themeActive = { ...state.themeActive };
  delete themeActive[id];
  return withEffective({ ...state, themes: state.themes.filter((t) => t.id !== id), themeActive });
}

export const switchCategory = (state: HotwordState, id: string, on: boolean) =>
  withEffective({ ...state, themeActive: { ...state.themeActive, [id]: on } });

export const switchBuiltinSet = (state: HotwordState, setId: string, on: boolean) =>
  withEffective({ ...state, setActive: { ...state.setActive, [setId]: on } });

const builtinWords = (setId: string) => BUILTIN_HOTWORD_SETS.find((s) => s.id === setId)?.words ?? [];

/** A reset is offered only when the set's words differ from its built-in list. */
export function builtinSetChanged(state: HotwordState, setId: string): boolean {
  const words = state.setWords[setId] ?? [];
  const builtin = builtinWords(setId);
  return words.length !== builtin.length || words.some((w, i) => w !== builtin[i]);
}

export const resetBuiltinSet = (state: HotwordState, setId: string) =>
  withEffective({ ...state, setWords: { ...state.setWords, [setId]: [...builtinWords(setId)] } });

/** The user's own words of each built-in set: those outside its built-in list. */
export function builtinSetExtraWords(setWords: Readonly<Record<string, readonly string[]>>): Record<string, string[]> {
  return Object.fromEntries(
    BUILTIN_HOTWORD_SETS.map((set) => [set.id, (setWords[set.id] ?? []).filter((w) => !set.words.includes(w))]),
  );
}

/** Stores the settings that differ between the two states. */
export async function storeHotwordChanges(before: HotwordState, after: HotwordState): Promise<void> {
  const changed = (a: unknown, b: unknown) => JSON.stringify(a) !== JSON.stringify(b);
  if (changed(before.setWords, after.setWords)) {
    await setSetting('builtinSetWords', after.setWords);
    await setSetting('builtinSetExtraWords', builtinSetExtraWords(after.setWords));
  }
  if (changed(before.setActive, after.setActive)) await setSetting('builtinSetActive', after.setActive);
  if (changed(before.themes, after.themes)) await setSetting('customHotwordThemes', after.themes);
  if (changed(before.themeActive, after.themeActive)) await setSetting('customThemeActive', after.themeActive);
}

/** Everything about hotwords in one JSON file; the server's own list is left empty when it cannot be read. */
export async function exportHotwords(now = new Date()): Promise<{ canceled: boolean; filePath: string }> {
  const keys = ['builtinSetWords', 'builtinSetExtraWords', 'builtinSetActive', 'customHotwordThemes', 'customThemeActive',
    'manualHotwords', 'builtinHotwordSets', 'hotwordLearning'] as const;
  const stored = Object.fromEntries(await Promise.all(keys.map(async (key) => [key, await getSetting<unknown>(key, null)] as const)));
  let activeWords: unknown = [];
  try {
    activeWords = await fetchHotwords();
  } catch {
    activeWords = [];
  }
  const content = {
    exportedAt: now.toISOString(),
    activeWords,
    builtinSetWords: stored.builtinSetWords,
    builtinSetExtraWords: stored.builtinSetExtraWords,
    builtinSetActive: stored.builtinSetActive,
    customThemes: stored.customHotwordThemes,
    customThemeActive: stored.customThemeActive,
    manualHotwords: stored.manualHotwords,
    builtinHotwordSets: stored.builtinHotwordSets,
    hotwordLearning: stored.hotwordLearning,
  };
  return saveTextFile(
    `vokra-hotwords-${exportTimestamp(now)}.json`,
    JSON.stringify(content, null, 2),
    [{ name: translate('fileDialog.jsonFiles'), extensions: ['json'] }],
    translate('fileDialog.exportHotwords'),
  );
}
