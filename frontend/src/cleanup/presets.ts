// Prompt presets: the four built-ins (each with a Chinese and an English
// text), the user's edited copies of them ("overrides") and custom presets.
// The stored collection keys rows by id alone, so every write here keeps
// ids unique: a repeated id would make the store stop half-way through the
// list and lose the presets after it.

import { getSetting, notifyShortcutsChanged, setSetting, storeGet, storeSet } from '../bridge';
import { BUILTIN_PROMPT_TEXTS, type BuiltinPromptLanguage } from './builtinPromptTexts';

export type { BuiltinPromptLanguage } from './builtinPromptTexts';

export interface PromptPreset {
  id: string;
  name: string;
  systemPrompt: string;
  builtin?: boolean;
  builtinPromptLanguage?: BuiltinPromptLanguage;
  builtinPromptModified?: boolean;
  builtinPromptUpdateAvailable?: boolean;
  builtinPromptBaseHash?: string;
}

/** What the collection holds: custom presets and overrides of built-ins. */
interface StoredPreset {
  id: string;
  name: string;
  systemPrompt: string;
  builtinPromptLanguage?: BuiltinPromptLanguage;
  builtinPromptBaseHash?: string;
}

export const PRESETS_KEY = 'promptPresets';
export const DEFAULT_PRESET_ID = 'intent';

const BUILTIN_RECORDS: ReadonlyArray<{ id: string; name: string }> = [
  { id: 'intent', name: 'Intent cleanup' },
  { id: 'faithful', name: 'Faithful cleanup' },
  { id: 'zh2en', name: 'Chinese to English' },
  { id: 'casual', name: 'Conversational cleanup' },
];

export const BUILTIN_PRESET_IDS: readonly string[] = BUILTIN_RECORDS.map((r) => r.id);
export const isBuiltinPresetId = (id: string) => BUILTIN_PRESET_IDS.includes(id);

/** Dictionary keys of a built-in's display name and description. */
export const builtinPresetNameKey = (id: string) => `builtinPreset.${id}`;
export const builtinPresetDescKey = (id: string) => `promptPreset.builtinDesc.${id}`;

export const normalizeBuiltinLanguage = (value: unknown): BuiltinPromptLanguage => (value === 'en' ? 'en' : 'zh-CN');

/** 32-bit FNV-1a over UTF-16 code units, in base 36. */
export function promptTextHash(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return (hash >>> 0).toString(36);
}

export function builtinPresetsFor(language: BuiltinPromptLanguage): PromptPreset[] {
  return BUILTIN_RECORDS.map(({ id, name }) => ({
    id,
    name,
    systemPrompt: BUILTIN_PROMPT_TEXTS[id][language] || BUILTIN_PROMPT_TEXTS[id]['zh-CN'],
    builtin: true,
    builtinPromptLanguage: language,
  }));
}

const elementLanguage = (element: StoredPreset) => normalizeBuiltinLanguage(element.builtinPromptLanguage);

/** Stored rows read back safely: junk dropped, the first of a repeated id kept. */
function normalizeStored(stored: unknown): StoredPreset[] {
  if (!Array.isArray(stored)) return [];
  const seen = new Set<string>();
  const out: StoredPreset[] = [];
  for (const item of stored) {
    if (item === null || typeof item !== 'object') continue;
    const { id, name, systemPrompt, builtinPromptLanguage, builtinPromptBaseHash } = item as Record<string, unknown>;
    if (typeof id !== 'string' || id.trim() === '' || seen.has(id)) continue;
    if (typeof systemPrompt !== 'string' || systemPrompt.trim() === '') continue;
    seen.add(id);
    const element: StoredPreset = { id, name: typeof name === 'string' ? name : '', systemPrompt };
    if (isBuiltinPresetId(id)) {
      element.builtinPromptLanguage = normalizeBuiltinLanguage(builtinPromptLanguage);
      if (typeof builtinPromptBaseHash === 'string') element.builtinPromptBaseHash = builtinPromptBaseHash;
    }
    out.push(element);
  }
  return out;
}

async function readStored(): Promise<StoredPreset[]> {
  return normalizeStored(await storeGet(PRESETS_KEY));
}

async function writeStored(list: readonly StoredPreset[]): Promise<void> {
  const ids = new Set<string>();
  for (const element of list) {
    if (ids.has(element.id)) throw new Error(`Preset id "${element.id}" would be stored twice`);
    ids.add(element.id);
  }
  await storeSet(PRESETS_KEY, list as unknown[]);
}

export async function getBuiltinPromptLanguage(): Promise<BuiltinPromptLanguage> {
  return normalizeBuiltinLanguage(await getSetting<string>('ai.builtinPromptLanguage', 'zh-CN'));
}

export async function setBuiltinPromptLanguage(language: BuiltinPromptLanguage): Promise<void> {
  await setSetting('ai.builtinPromptLanguage', normalizeBuiltinLanguage(language));
}

export async function listPromptPresets(language?: BuiltinPromptLanguage): Promise<PromptPreset[]> {
  const lang = language ?? (await getBuiltinPromptLanguage());
  const builtins = builtinPresetsFor(lang);
  const defaults = new Map(builtins.map((p) => [p.id, p.systemPrompt]));
  const stored = await readStored();
  // An override that equals its default is no edit at all.
  const kept = stored.filter(
    (e) => !(defaults.has(e.id) && elementLanguage(e) === lang && e.systemPrompt === defaults.get(e.id)),
  );
  if (kept.length !== stored.length) await writeStored(kept);

  const listed = builtins.map((builtin) => {
    const override = kept.find((e) => e.id === builtin.id && elementLanguage(e) === lang);
    if (!override || override.systemPrompt === builtin.systemPrompt) return builtin;
    return {
      ...builtin,
      systemPrompt: override.systemPrompt,
      builtinPromptModified: true,
      builtinPromptUpdateAvailable:
        override.builtinPromptBaseHash !== undefined && override.builtinPromptBaseHash !== promptTextHash(builtin.systemPrompt),
    };
  });
  const custom = kept.filter((e) => !isBuiltinPresetId(e.id)).map((e) => ({ id: e.id, name: e.name, systemPrompt: e.systemPrompt }));
  return [...listed, ...custom];
}

/**
 * Saves a custom preset, or a built-in's edited text as an override (its
 * default text restores it). An override of the same built-in in the other
 * language occupies the id: that save is refused before anything is written.
 */
export async function savePromptPreset(preset: PromptPreset): Promise<void> {
  const stored = await readStored();
  if (isBuiltinPresetId(preset.id)) {
    const lang = preset.builtinPromptLanguage
      ? normalizeBuiltinLanguage(preset.builtinPromptLanguage)
      : await getBuiltinPromptLanguage();
    const builtin = builtinPresetsFor(lang).find((p) => p.id === preset.id);
    if (!builtin) return;
    const rest = stored.filter((e) => !(e.id === preset.id && elementLanguage(e) === lang));
    if (preset.systemPrompt !== builtin.systemPrompt) {
      if (rest.some((e) => e.id === preset.id)) {
        throw new Error(`An edited "${preset.id}" preset is already stored in the other language`);
      }
      rest.push({
        id: preset.id,
        name: builtin.name,
        systemPrompt: preset.systemPrompt,
        builtinPromptLanguage: lang,
        builtinPromptBaseHash: promptTextHash(builtin.systemPrompt),
      });
    }
    await writeStored(rest);
    return;
  }
  const element: StoredPreset = { id: preset.id, name: preset.name, systemPrompt: preset.systemPrompt };
  const index = stored.findIndex((e) => e.id === preset.id);
  if (index >= 0) stored[index] = element;
  else stored.push(element);
  await writeStored(stored);
}

/** Reorders custom presets; indexes count among the custom presets only. */
export async function movePromptPreset(from: number, to: number): Promise<void> {
  const stored = await readStored();
  const overrides = stored.filter((e) => isBuiltinPresetId(e.id));
  const custom = stored.filter((e) => !isBuiltinPresetId(e.id));
  if (from === to || from < 0 || to < 0 || from >= custom.length || to >= custom.length) return;
  const [moved] = custom.splice(from, 1);
  custom.splice(to, 0, moved);
  await writeStored([...overrides, ...custom]);
}

export async function deletePromptPreset(id: string): Promise<void> {
  if (isBuiltinPresetId(id)) return;
  const stored = await readStored();
  await writeStored(stored.filter((e) => e.id !== id));
  if ((await getActivePresetId()) === id) await setActivePresetId(DEFAULT_PRESET_ID);
}

export async function getActivePresetId(): Promise<string> {
  const id = await getSetting<string>('activePresetId', DEFAULT_PRESET_ID);
  return id.trim() === '' ? DEFAULT_PRESET_ID : id;
}

export async function setActivePresetId(id: string): Promise<void> {
  await setSetting('activePresetId', id);
}

/** The listed preset with the active id, else the first listed, else "intent". */
export function pickActivePreset(presets: readonly PromptPreset[], activeId: string): PromptPreset {
  return presets.find((p) => p.id === activeId) ?? presets[0] ?? builtinPresetsFor('zh-CN')[0];
}

export async function getActivePreset(): Promise<PromptPreset> {
  const [presets, id] = await Promise.all([listPromptPresets(), getActivePresetId()]);
  return pickActivePreset(presets, id);
}

export type PresetShortcuts = Record<string, string>;

export async function getPresetShortcuts(): Promise<PresetShortcuts> {
  const stored = await getSetting<unknown>('presetShortcuts', {});
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return {};
  const out: PresetShortcuts = {};
  for (const [id, accelerator] of Object.entries(stored as Record<string, unknown>)) {
    if (typeof accelerator === 'string' && accelerator !== '') out[id] = accelerator;
  }
  return out;
}

export async function setPresetShortcuts(shortcuts: PresetShortcuts): Promise<void> {
  await setSetting('presetShortcuts', shortcuts);
}

/** Gives the preset the key combination, taking it off any other preset; empty removes it. */
export async function setPresetShortcut(id: string, accelerator: string): Promise<PresetShortcuts> {
  const shortcuts = await getPresetShortcuts();
  if (accelerator === '') {
    delete shortcuts[id];
  } else {
    for (const [other, held] of Object.entries(shortcuts)) if (other !== id && held === accelerator) delete shortcuts[other];
    shortcuts[id] = accelerator;
  }
  await setPresetShortcuts(shortcuts);
  notifyShortcutsChanged();
  return shortcuts;
}

type IndicatorListener = (value: { id: string; name: string }) => void;

/** The active preset as the title bar and the clean-up page show it. */
class ActivePresetIndicatorState {
  private value = { id: DEFAULT_PRESET_ID, name: '' };
  private readonly listeners = new Set<IndicatorListener>();
  private loading: Promise<void> | null = null;

  get(): { id: string; name: string } {
    return { ...this.value };
  }

  subscribe(listener: IndicatorListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(id: string, name: string): void {
    if (id === this.value.id && name === this.value.name) return;
    this.value = { id, name };
    for (const listener of [...this.listeners]) listener(this.get());
  }

  load(): Promise<void> {
    this.loading ??= this.refresh();
    return this.loading;
  }

  async refresh(): Promise<void> {
    let id = DEFAULT_PRESET_ID;
    let name = '';
    try {
      id = await getActivePresetId();
      name = (await listPromptPresets()).find((p) => p.id === id)?.name ?? '';
    } catch {
      name = '';
    }
    this.set(id, name);
  }
}

export const ActivePresetIndicator = new ActivePresetIndicatorState();
