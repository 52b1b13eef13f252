// Rules behind the AI clean-up page's controls that hold no view state:
// the minimum-length field, the process-name field and application
// detection, and deleting a preset together with its key combination.

import {
  ActivePresetIndicator,
  deletePromptPreset,
  getActivePresetId,
  getPresetShortcuts,
  listPromptPresets,
  setBuiltinPromptLanguage,
  setPresetShortcut,
  type BuiltinPromptLanguage,
  type PromptPreset,
} from '../../cleanup/presets';
import { refreshCleanupRuntime } from '../../recorder/recorderServices';
import type { AppPromptRule } from '../../cleanup/appRules';

export const MIN_DURATION_LIMIT_SEC = 300;
export const APP_DETECT_COUNTDOWN_SEC = 5;

/** What the minimum-length field stores: empty is 0, else the rounded number within 0..300. */
export function minDurationFromInput(text: string): number {
  if (text.trim() === '') return 0;
  const value = Number(text);
  if (!Number.isFinite(value)) return 0;
  return Math.min(MIN_DURATION_LIMIT_SEC, Math.max(0, Math.round(value)));
}

export function splitProcessNames(text: string): string[] {
  return [...new Set(text.split(/[,，\s]+/).filter((name) => name !== ''))];
}

const OWN_PROCESSES = ['vokra.exe', 'com.vokra.app'];

export type DetectOutcome =
  | { kind: 'missing' }
  | { kind: 'self' }
  | { kind: 'found'; processName: string; windowTitle: string };

/** Reads what `get_active_app_context` answered after the countdown; this program itself is refused. */
export function detectedApp(context: unknown): DetectOutcome {
  const record = context !== null && typeof context === 'object' ? (context as Record<string, unknown>) : {};
  const processName = typeof record.processName === 'string' ? record.processName.trim() : '';
  if (processName === '') return { kind: 'missing' };
  if (OWN_PROCESSES.includes(processName.toLowerCase())) return { kind: 'self' };
  const windowTitle = typeof record.windowTitle === 'string' ? record.windowTitle.trim() : '';
  return { kind: 'found', processName, windowTitle };
}

/** Deletes a custom preset, frees its key combination and says whether it was the active one. */
export async function deletePresetAction(id: string): Promise<{ wasActive: boolean }> {
  const wasActive = (await getActivePresetId()) === id;
  const hadShortcut = (await getPresetShortcuts())[id] !== undefined;
  await deletePromptPreset(id);
  if (hadShortcut) await setPresetShortcut(id, '');
  return { wasActive };
}

/**
 * Switches the language of the built-in texts and hands the re-listed
 * presets to the recorder. Any failure puts the previous language back, so
 * the stored language always matches what the page and the recorder show.
 */
export async function switchBuiltinPromptLanguage(from: BuiltinPromptLanguage, to: BuiltinPromptLanguage): Promise<PromptPreset[]> {
  try {
    await setBuiltinPromptLanguage(to);
    const presets = await listPromptPresets(to);
    await refreshCleanupRuntime();
    await ActivePresetIndicator.refresh();
    return presets;
  } catch (error) {
    await setBuiltinPromptLanguage(from).catch(() => undefined);
    throw error;
  }
}

/**
 * The rule cards' edited copies after the stored list changed: a copy
 * survives (with the new `enabled`) when its rule changed in nothing else;
 * otherwise it starts again from the stored rule.
 */
export function reconcileRuleDrafts(
  previous: readonly AppPromptRule[],
  next: readonly AppPromptRule[],
  drafts: Readonly<Record<string, AppPromptRule>>,
): Record<string, AppPromptRule> {
  const sameApartFromSwitch = (a: AppPromptRule, b: AppPromptRule) => JSON.stringify({ ...a, enabled: false }) === JSON.stringify({ ...b, enabled: false });
  const out: Record<string, AppPromptRule> = {};
  for (const rule of next) {
    const old = previous.find((r) => r.id === rule.id);
    const draft = drafts[rule.id];
    out[rule.id] = draft && old && sameApartFromSwitch(old, rule) ? { ...draft, enabled: rule.enabled } : rule;
  }
  return out;
}

export const ruleDraftChanged = (stored: AppPromptRule, draft: AppPromptRule) => JSON.stringify(stored) !== JSON.stringify(draft);
