// The overlay's appearance settings and the one place their stored values
// are normalised, shared by the overlay service and the appearance page so
// both agree on what an unknown stored value means: the defaults table.

import { settingDefault } from '../bridge/settings';
import { sanitiseHexColour } from './colours';

export type WaveTheme = 'black-white' | 'black-blue' | 'black-rainbow' | 'custom';
export type WidthPreset = 'short' | 'medium' | 'long';
export type WaveMode = 'solid' | 'gradient';

export interface CustomWave {
  mode: WaveMode;
  from: string;
  to: string;
}

export const WAVE_THEMES: readonly WaveTheme[] = ['black-white', 'black-blue', 'black-rainbow', 'custom'];

export const WIDTH_PRESETS: Readonly<Record<WidthPreset, { bars: number; width: number }>> = {
  short: { bars: 12, width: 200 },
  medium: { bars: 18, width: 280 },
  long: { bars: 24, width: 360 },
};

export const DEFAULT_CUSTOM_WAVE: Readonly<CustomWave> = Object.freeze(settingDefault<CustomWave>('overlayWaveCustom', {
  mode: 'gradient',
  from: '#a78bfa',
  to: '#f472b6',
}));

function isWaveTheme(value: unknown): value is WaveTheme {
  return typeof value === 'string' && (WAVE_THEMES as readonly string[]).includes(value);
}

function isWidthPreset(value: unknown): value is WidthPreset {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(WIDTH_PRESETS, value);
}

/** A stored or received wave theme; anything unknown takes the default. */
export function normaliseWaveTheme(value: unknown): WaveTheme {
  if (isWaveTheme(value)) return value;
  const fallback = settingDefault<unknown>('overlayWaveTheme', 'black-rainbow');
  return isWaveTheme(fallback) ? fallback : 'black-rainbow';
}

/** A stored width preset; anything unknown takes the default. */
export function normaliseWidthPreset(value: unknown): WidthPreset {
  if (isWidthPreset(value)) return value;
  const fallback = settingDefault<unknown>('overlayWidth', 'short');
  return isWidthPreset(fallback) ? fallback : 'short';
}

/** Custom bar colours with a known mode and two "#rrggbb" colours; each unusable part takes its default. */
export function sanitiseCustomWave(value: unknown): CustomWave {
  const record = value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  return {
    mode: record.mode === 'solid' || record.mode === 'gradient' ? record.mode : 'gradient',
    from: sanitiseHexColour(record.from) ?? DEFAULT_CUSTOM_WAVE.from,
    to: sanitiseHexColour(record.to) ?? DEFAULT_CUSTOM_WAVE.to,
  };
}

export function sameCustomWave(a: CustomWave, b: CustomWave): boolean {
  return a.mode === b.mode && a.from === b.from && a.to === b.to;
}
