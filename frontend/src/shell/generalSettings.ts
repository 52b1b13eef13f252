// The general settings page's rules: which stored values a control can
// show, the shortcut conflict checks, the microphone choices and how loud
// a microphone test heard it.

import { getSetting } from '../bridge';
import { getPresetShortcuts } from '../cleanup/presets';
import { shortcutsEquivalent } from '../hotkeys/shortcutModel';
import { translate } from '../i18n';
import { displayLabel, isDefaultLikeId, type MicrophonePlan, type WebDevice } from '../recorder/microphones';

export const AUDIO_RETENTION_DAYS = [7, 30, 90, -1] as const;
export const LOG_RETENTION_DAYS = [7, 15, 30, 90] as const;
export const RETENTION_FALLBACK = 30;

/** A stored retention the control offers, else the control's starting value. */
export const readRetention = (value: unknown, allowed: readonly number[]) =>
  typeof value === 'number' && allowed.includes(value) ? value : RETENTION_FALLBACK;

export const readBoolean = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);

export type ShortcutRole = 'handsFree' | 'ptt';

/** Why a shortcut cannot take a role, or null. The hands-free key compares by equality with the AI keys. */
export async function shortcutConflict(role: ShortcutRole, candidate: string): Promise<string | null> {
  if (candidate.trim() === '') return null;
  const read = (key: string, fallback: string) => getSetting<unknown>(key, fallback).then((v) => (typeof v === 'string' ? v : fallback), () => fallback);
  const [other, aiToggle, presets] = await Promise.all([
    read(role === 'handsFree' ? 'shortcutPTT' : 'shortcutHandsFree', role === 'handsFree' ? 'ControlRight' : 'AltRight'),
    read('shortcutToggleAi', ''),
    getPresetShortcuts().catch(() => ({}) as Record<string, string>),
  ]);
  const same = (taken: string) => taken !== '' && (role === 'handsFree' ? taken === candidate : shortcutsEquivalent(candidate, taken));
  if (shortcutsEquivalent(role === 'handsFree' ? other : candidate, role === 'handsFree' ? candidate : other))
    return translate(role === 'handsFree' ? 'settings.shortcuts.conflictPtt' : 'settings.shortcuts.conflictHandsFree');
  if (same(aiToggle)) return translate('settings.shortcuts.conflictAiToggle');
  if (Object.values(presets).some(same)) return translate('settings.shortcuts.conflictPreset');
  return null;
}

export interface MicOption {
  value: string;
  label: string;
}

/** The system default first, then every named device, then a stored device that is gone. */
export function micOptions(devices: WebDevice[], selected: string, defaultName: string): MicOption[] {
  const options: MicOption[] = [
    { value: '', label: defaultName ? translate('mic.systemDefaultWith', { device: defaultName }) : translate('mic.systemDefault') },
  ];
  for (const d of devices) {
    if (isDefaultLikeId(d.deviceId)) continue;
    options.push({ value: d.deviceId, label: d.label ? displayLabel(d.label) : translate('mic.unnamed', { id: d.deviceId.slice(0, 8) }) });
  }
  if (!isDefaultLikeId(selected) && !options.some((o) => o.value === selected)) options.push({ value: selected, label: translate('mic.unavailable') });
  return options;
}

/** The device a test opens: the chosen one, else the plan's real device when the default is virtual. */
export const micTestDevice = (selected: string, plan: MicrophonePlan | null) =>
  !isDefaultLikeId(selected) ? selected : plan?.reason === 'virtual_avoided' ? plan.deviceId : '';

export type MicLevel = 'silent' | 'low' | 'normal';
export const QUIET_RMS = 0.02;

export const micLevel = (heardAnything: boolean, highestRms: number): MicLevel =>
  !heardAnything ? 'silent' : highestRms < QUIET_RMS ? 'low' : 'normal';

/** RMS of the analyser's time-domain samples, and whether any of them was not zero. */
export function sampleRms(samples: Float32Array): { rms: number; nonZero: boolean } {
  let sum = 0;
  let nonZero = false;
  for (const v of samples) {
    if (v !== 0) nonZero = true;
    sum += v * v;
  }
  return { rms: samples.length ? Math.sqrt(sum / samples.length) : 0, nonZero };
}

export function micErrorKey(error: unknown): string {
  const name = error && typeof error === 'object' && 'name' in error ? String((error as { name: unknown }).name) : '';
  return name === 'NotFoundError' ? 'mic.error.notFound' : name === 'NotAllowedError' ? 'mic.error.denied' : 'mic.error.failed';
}
