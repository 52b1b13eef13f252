// How wide the overlay window must be for a pill that carries text. The
// window of a pill is the width preset's width and 64 px high, room for two
// lines of text at most; a message longer than two lines at that width asks
// for a wider window (up to the widest the native layout takes) rather than
// being cut off. No DOM here: the width is estimated from the characters,
// on the generous side, and the page wraps whatever slack is left.

export const MAX_WINDOW_WIDTH = 600;

/** Side padding and border of the pill and the stage's margin around it. */
const PILL_CHROME_PX = 2 * 14 + 2 + 8;
/** Word wrapping never fills both lines to the edge. */
const WRAP_SLACK = 1.2;
const GAP_PX = 8;

function isWide(code: number): boolean {
  return (
    (code >= 0x1100 && code <= 0x115f) ||
    (code >= 0x2e80 && code <= 0xa4cf) ||
    (code >= 0xac00 && code <= 0xd7a3) ||
    (code >= 0xf900 && code <= 0xfaff) ||
    (code >= 0xfe30 && code <= 0xfe4f) ||
    (code >= 0xff00 && code <= 0xff60) ||
    (code >= 0xffe0 && code <= 0xffe6) ||
    code >= 0x1f300
  );
}

/** Estimated width of one line of text in a sans-serif face at `fontPx`. */
export function textWidthPx(text: string, fontPx: number): number {
  let em = 0;
  for (const ch of text) {
    const code = ch.codePointAt(0) ?? 0;
    if (isWide(code)) em += 1;
    else if (ch === ' ') em += 0.32;
    else if (/[A-Z0-9@%&MWmw]/.test(ch)) em += 0.72;
    else if (/[il.,;:'!|]/.test(ch)) em += 0.3;
    else em += 0.6;
  }
  return em * fontPx;
}

/** The longest unbreakable run: a line can never be narrower than it. */
function longestWordPx(text: string, fontPx: number): number {
  let widest = 0;
  for (const word of text.split(/\s+/)) {
    // Wide characters break anywhere.
    const chars = Array.from(word);
    if (chars.some((c) => isWide(c.codePointAt(0) ?? 0))) widest = Math.max(widest, fontPx * 2);
    else widest = Math.max(widest, textWidthPx(word, fontPx));
  }
  return widest;
}

/** The pieces of a pill: fixed-width parts beside one text that may wrap. */
export interface PillParts {
  text: string;
  fontPx: number;
  /** Widths of the parts beside the text (bars, time, progress track). */
  beside?: number[];
}

/**
 * The window width for a pill, never below the preset's width and never above
 * the widest window: the text fits in two lines beside its fixed parts.
 */
export function pillWindowWidth(presetWidth: number, parts: PillParts): number {
  if (parts.text === '') return presetWidth;
  const beside = (parts.beside ?? []).reduce((sum, w) => sum + w + GAP_PX, 0);
  const line = Math.max((textWidthPx(parts.text, parts.fontPx) / 2) * WRAP_SLACK, longestWordPx(parts.text, parts.fontPx));
  const needed = Math.ceil(PILL_CHROME_PX + beside + line);
  return Math.min(MAX_WINDOW_WIDTH, Math.max(presetWidth, needed));
}

/** Width of n listening bars (2.5 px each, 2 px apart). */
export function barsWidthPx(n: number): number {
  return n > 0 ? n * 2.5 + (n - 1) * 2 : 0;
}
