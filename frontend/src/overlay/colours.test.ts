import { describe, expect, it } from 'vitest';
import { normaliseWaveTheme, normaliseWidthPreset, sanitiseCustomWave } from './appearance';
import { barColours, customColourAt, hexToOklch, isTooDark, liftDarkColour, oklchToHex, processingColour, sanitiseHexColour, timeColour } from './colours';

describe('hex sanitiser', () => {
  it.each([
    ['#A78BFA', '#a78bfa'],
    ['a78bfa', '#a78bfa'],
    ['#abc', '#aabbcc'],
    ['F0a', '#ff00aa'],
    ['  #123456 ', '#123456'],
    ['#12345', null],
    ['#1234567', null],
    ['#ggg', null],
    ['', null],
    [null, null],
    [0xffffff, null],
  ])('%j -> %j', (input, expected) => {
    expect(sanitiseHexColour(input)).toBe(expected);
  });

  it('custom colours keep what is usable and default the rest', () => {
    expect(sanitiseCustomWave({ mode: 'solid', from: 'FFF', to: 'nope' })).toEqual({ mode: 'solid', from: '#ffffff', to: '#f472b6' });
    expect(sanitiseCustomWave({ mode: 'rainbow', from: '#000', to: '#111111' })).toEqual({ mode: 'gradient', from: '#000000', to: '#111111' });
    expect(sanitiseCustomWave('x')).toEqual({ mode: 'gradient', from: '#a78bfa', to: '#f472b6' });
  });
});

describe('stored appearance values', () => {
  it('an unknown theme or width takes the defaults table', () => {
    expect(normaliseWaveTheme('black-blue')).toBe('black-blue');
    expect(normaliseWaveTheme('neon')).toBe('black-rainbow');
    expect(normaliseWaveTheme(undefined)).toBe('black-rainbow');
    expect(normaliseWidthPreset('long')).toBe('long');
    expect(normaliseWidthPreset('huge')).toBe('short');
    expect(normaliseWidthPreset(3)).toBe('short');
  });
});

describe('OKLCh', () => {
  it('matches the published values for sRGB red, white and black', () => {
    const red = hexToOklch('#ff0000');
    expect(red.l).toBeCloseTo(0.62796, 4);
    expect(red.c).toBeCloseTo(0.25768, 4);
    expect(red.h).toBeCloseTo(29.2339, 2);
    expect(hexToOklch('#ffffff').l).toBeCloseTo(1, 5);
    expect(hexToOklch('#000000').l).toBeCloseTo(0, 5);
  });

  it('round-trips colours inside sRGB', () => {
    for (const hex of ['#f472b6', '#a78bfa', '#2dd4bf', '#fbbf24', '#808080', '#ffffff']) expect(oklchToHex(hexToOklch(hex))).toBe(hex);
  });

  it('brings an out-of-gamut colour inside by giving up chroma only', () => {
    const wanted = { l: 0.7, c: 0.4, h: 150 };
    const hex = oklchToHex(wanted);
    const got = hexToOklch(hex);
    expect(got.l).toBeCloseTo(0.7, 2);
    expect(Math.abs(got.h - 150)).toBeLessThan(2);
    expect(got.c).toBeLessThan(0.4);
    // The largest chroma that fits sits on the gamut's edge: the red channel is spent.
    expect(got.c).toBeGreaterThan(0.15);
    expect(hex.slice(1, 3)).toBe('00');
    expect(hex).toBe('#00be58');
  });
});

describe('bar colours', () => {
  const custom = { mode: 'gradient' as const, from: '#a78bfa', to: '#f472b6' };

  it('follows each built-in theme across the bars', () => {
    expect(barColours('black-white', 3, custom)).toEqual(['#f1f5f9', '#f1f5f9', '#f1f5f9']);
    expect(barColours('black-rainbow', 3, custom)).toEqual(['hsl(140 95% 58%)', 'hsl(85 95% 64%)', 'hsl(30 95% 58%)']);
    expect(barColours('black-blue', 3, custom)).toEqual(['hsl(190 90% 55%)', 'hsl(205 90% 62%)', 'hsl(220 90% 55%)']);
    expect(barColours('black-blue', 1, custom)).toEqual(['hsl(190 90% 55%)']);
  });

  it('a gradient starts and ends on its colours and keeps the shorter hue path', () => {
    const colours = barColours('custom', 5, custom);
    expect(colours[0]).toBe('#a78bfa');
    expect(colours[4]).toBe('#f472b6');
    // Violet (about 300 degrees) to pink (about 350): the middle stays between them, not through green.
    const mid = hexToOklch(colours[2]).h;
    expect(mid).toBeGreaterThan(300);
    expect(mid).toBeLessThan(350);
    // Across 0 degrees: red-pink to orange goes through red, not round the wheel.
    const across = hexToOklch(customColourAt({ mode: 'gradient', from: '#f43f5e', to: '#fb923c' }, 0.5)).h;
    expect(across < 60 || across > 350).toBe(true);
  });

  it('a grey end takes the other colour\'s hue', () => {
    const mid = hexToOklch(customColourAt({ mode: 'gradient', from: '#9a9a9a', to: '#60a5fa' }, 0.5));
    expect(Math.abs(mid.h - hexToOklch('#60a5fa').h)).toBeLessThan(1);
  });

  it('a dark colour is lifted to the minimum lightness', () => {
    expect(isTooDark('#1e3a8a')).toBe(true);
    expect(isTooDark('#f472b6')).toBe(false);
    const lifted = liftDarkColour('#1e3a8a');
    expect(hexToOklch(lifted).l).toBeCloseTo(0.62, 2);
    expect(customColourAt({ mode: 'solid', from: '#1e3a8a', to: '#000000' }, 0.3)).toBe(lifted);
    expect(liftDarkColour('#f472b6')).toBe('#f472b6');
  });
});

describe('time and processing colours', () => {
  const custom = { mode: 'solid' as const, from: '#60a5fa', to: '#60a5fa' };
  it.each([
    ['black-white', 300, '#e5e7eb'],
    ['black-rainbow', 61, '#fef08a'],
    ['black-blue', 61, '#bae6fd'],
    ['black-blue', 60, '#fbbf24'],
    ['black-white', 55, '#fbbf24'],
    ['black-rainbow', 10, '#fb923c'],
    ['custom', 9, '#fb923c'],
  ] as const)('%s with %i s left: %s', (theme, remaining, colour) => {
    expect(timeColour(theme, custom, remaining)).toBe(colour);
  });

  it('custom colours give a pale time and a bright processing colour of the same hue', () => {
    const time = hexToOklch(timeColour('custom', custom, 200));
    const processing = hexToOklch(processingColour('custom', { mode: 'solid', from: '#1e3a8a', to: '#1e3a8a' }));
    expect(time.l).toBeCloseTo(0.9, 2);
    expect(Math.abs(time.h - hexToOklch('#60a5fa').h)).toBeLessThan(2);
    expect(processing.l).toBeCloseTo(0.72, 2);
    expect(processingColour('black-blue', custom)).toBe('#38bdf8');
  });
});
