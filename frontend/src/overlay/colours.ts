// Bar, time and processing colours of the overlay. Custom colours are mixed
// in OKLCh so a gradient keeps an even brightness, and every colour is
// lifted until it reads on the overlay's black background. A colour that
// falls outside sRGB keeps its lightness and hue and gives up chroma.

import type { CustomWave, WaveTheme } from './appearance';

export interface Oklch {
  l: number;
  c: number;
  h: number;
}

/** Lightness below which a colour is too dark for the black overlay. */
export const MIN_LIGHTNESS = 0.62;
const GAMUT_EPSILON = 0.0005;
const GAMUT_STEPS = 20;
const ACHROMATIC_CHROMA = 0.02;

/** "#rrggbb" from "#rgb", "rgb", "#RRGGBB" or "rrggbb"; null for anything else. */
export function sanitiseHexColour(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const match = /^#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.exec(value.trim());
  if (!match) return null;
  const digits = match[1].toLowerCase();
  return `#${digits.length === 3 ? [...digits].map((d) => d + d).join('') : digits}`;
}

function toLinear(channel: number): number {
  return channel <= 0.04045 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
}

function fromLinear(channel: number): number {
  return channel <= 0.0031308 ? 12.92 * channel : 1.055 * channel ** (1 / 2.4) - 0.055;
}

/** OKLCh of a "#rrggbb" colour (hue in degrees, 0 to 360). */
export function hexToOklch(hex: string): Oklch {
  const r = toLinear(parseInt(hex.slice(1, 3), 16) / 255);
  const g = toLinear(parseInt(hex.slice(3, 5), 16) / 255);
  const b = toLinear(parseInt(hex.slice(5, 7), 16) / 255);
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  const L = 0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s;
  const A = 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s;
  const B = 0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s;
  const hue = (Math.atan2(B, A) * 180) / Math.PI;
  return { l: L, c: Math.hypot(A, B), h: hue < 0 ? hue + 360 : hue };
}

/** Linear sRGB channels of an OKLCh colour, possibly outside 0..1. */
function oklchToLinear({ l: L, c, h }: Oklch): [number, number, number] {
  const rad = (h * Math.PI) / 180;
  const A = c * Math.cos(rad);
  const B = c * Math.sin(rad);
  const l = (L + 0.3963377774 * A + 0.2158037573 * B) ** 3;
  const m = (L - 0.1055613458 * A - 0.0638541728 * B) ** 3;
  const s = (L - 0.0894841775 * A - 1.291485548 * B) ** 3;
  return [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
}

function inGamut(channels: readonly number[]): boolean {
  return channels.every((v) => v >= -GAMUT_EPSILON && v <= 1 + GAMUT_EPSILON);
}

/** "#rrggbb" for an OKLCh colour, reducing chroma by bisection when it is outside sRGB. */
export function oklchToHex(colour: Oklch): string {
  let channels = oklchToLinear(colour);
  if (!inGamut(channels)) {
    let low = 0;
    let high = colour.c;
    let best = oklchToLinear({ ...colour, c: 0 });
    for (let i = 0; i < GAMUT_STEPS; i++) {
      const mid = (low + high) / 2;
      const tried = oklchToLinear({ ...colour, c: mid });
      if (inGamut(tried)) {
        low = mid;
        best = tried;
      } else {
        high = mid;
      }
    }
    channels = best;
  }
  return `#${channels
    .map((v) => Math.round(fromLinear(Math.min(1, Math.max(0, v))) * 255).toString(16).padStart(2, '0'))
    .join('')}`;
}

function mixHue(from: Oklch, to: Oklch, t: number): number {
  // An almost grey colour has no hue worth keeping: it borrows the other's.
  const h1 = from.c < ACHROMATIC_CHROMA ? to.h : from.h;
  const h2 = to.c < ACHROMATIC_CHROMA ? from.h : to.h;
  let delta = h2 - h1;
  if (delta > 180) delta -= 360;
  else if (delta < -180) delta += 360;
  const hue = h1 + delta * t;
  return ((hue % 360) + 360) % 360;
}

function customOklchAt(wave: CustomWave, p: number): Oklch {
  const from = hexToOklch(wave.from);
  if (wave.mode === 'solid') return { ...from, l: Math.max(from.l, MIN_LIGHTNESS) };
  const to = hexToOklch(wave.to);
  const t = Math.min(1, Math.max(0, p));
  return {
    l: Math.max(from.l + (to.l - from.l) * t, MIN_LIGHTNESS),
    c: from.c + (to.c - from.c) * t,
    h: mixHue(from, to, t),
  };
}

/** The custom colour at position p (0 to 1) along the bars. */
export function customColourAt(wave: CustomWave, p: number): string {
  return oklchToHex(customOklchAt(wave, p));
}

/** True when the overlay would have to brighten this colour. */
export function isTooDark(hex: string): boolean {
  return hexToOklch(hex).l < MIN_LIGHTNESS;
}

/** The colour as the overlay draws it: lifted to the minimum lightness when darker. */
export function liftDarkColour(hex: string): string {
  const colour = hexToOklch(hex);
  return colour.l < MIN_LIGHTNESS ? oklchToHex({ ...colour, l: MIN_LIGHTNESS }) : hex;
}

/** The colours of n bars of a theme, left to right. */
export function barColours(theme: WaveTheme, n: number, custom: CustomWave): string[] {
  const count = Math.max(0, Math.floor(n));
  return Array.from({ length: count }, (_, i) => {
    const p = i / Math.max(1, count - 1);
    const edge = Math.abs(p - 0.5);
    switch (theme) {
      case 'black-white':
        return '#f1f5f9';
      case 'black-rainbow':
        return `hsl(${140 - Math.round(110 * p)} 95% ${64 - Math.round(12 * edge)}%)`;
      case 'custom':
        return customColourAt(custom, p);
      default:
        return `hsl(${190 + Math.round(30 * p)} 90% ${62 - Math.round(14 * edge)}%)`;
    }
  });
}

/** The running time's colour: the theme's, then amber in the last minute and orange in the last ten seconds. */
export function timeColour(theme: WaveTheme, custom: CustomWave, remainingSec: number): string {
  if (remainingSec <= 10) return '#fb923c';
  if (remainingSec <= 60) return '#fbbf24';
  switch (theme) {
    case 'black-white':
      return '#e5e7eb';
    case 'black-rainbow':
      return '#fef08a';
    case 'custom': {
      const mid = customOklchAt(custom, 0.5);
      return oklchToHex({ l: Math.max(mid.l, 0.9), c: 0.45 * mid.c, h: mid.h });
    }
    default:
      return '#bae6fd';
  }
}

/** The colour of the progress pill's text and fill. */
export function processingColour(theme: WaveTheme, custom: CustomWave): string {
  switch (theme) {
    case 'black-white':
      return '#e2e8f0';
    case 'black-rainbow':
      return '#facc15';
    case 'custom': {
      const mid = customOklchAt(custom, 0.5);
      return oklchToHex({ ...mid, l: Math.max(mid.l, 0.72) });
    }
    default:
      return '#38bdf8';
  }
}
