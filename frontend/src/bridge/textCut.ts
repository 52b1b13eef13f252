// Cutting text to a length in UTF-16 code units without splitting a
// surrogate pair. A lone surrogate cannot be encoded as UTF-8, so a text
// cut through an emoji would be refused wherever it is sent next (the
// bridge, the companion server, a model's API). A cut that would land
// inside a pair keeps one unit less instead.

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

/** The first `max` code units of `text` at most, ending on a whole character. */
export function cutHead(text: string, max: number): string {
  if (text.length <= max) return text;
  const end = Math.max(0, max);
  return end > 0 && isHigh(text.charCodeAt(end - 1)) && isLow(text.charCodeAt(end)) ? text.slice(0, end - 1) : text.slice(0, end);
}

/** The last `max` code units of `text` at most, starting on a whole character. */
export function cutTail(text: string, max: number): string {
  if (text.length <= max) return text;
  const start = text.length - Math.max(0, max);
  return start < text.length && isLow(text.charCodeAt(start)) && isHigh(text.charCodeAt(start - 1))
    ? text.slice(start + 1)
    : text.slice(start);
}
