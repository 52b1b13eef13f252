// The rule-based steps that shape raw recogniser text: full-width
// punctuation, paragraph breaks and the two optional punctuation passes.
// "Characters" are UTF-16 code units, as string indexes are.

const CJK = /[\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF]/;

const FULL_WIDTH: Readonly<Record<string, string>> = { ',': '，', '?': '？', '!': '！', ';': '；', ':': '：' };

/** Half-width punctuation right after a Chinese character becomes full-width; Latin text keeps its own. */
export function toFullWidthPunctuation(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    out += ch in FULL_WIDTH && i > 0 && CJK.test(text[i - 1]) ? FULL_WIDTH[ch] : ch;
  }
  return out;
}

export const PARAGRAPH_MARKERS: readonly string[] = [
  '第一个', '第二个', '第三个', '第四个', '第五个', '第一点', '第二点', '第三点',
  '第一,', '第二,', '第三,', '第一，', '第二，', '第三，', '首先', '其次',
  '另外呢', '另外,', '另外，', '另外就是', '另外我', '还有就是', '还有一个', '还有呢',
  '再就是', '再一个', '此外', '接下来', '最后呢', '最后,', '最后，', '最后就是', '总之', '总的来说',
];

export const FILLER_PARAGRAPH_MARKERS: readonly string[] = [
  '嗯，所以', '嗯，我觉得', '嗯，我发现', '嗯，现在', '嗯，目前', '嗯，如果',
  '嗯，这样', '嗯，还有', '嗯，另外', '呃，所以', '呃，我觉得', '呃，然后',
];

const SENTENCE_ENDS = '。？！';
const startsWithAny = (text: string, markers: readonly string[]) => markers.some((m) => text.startsWith(m));

/** Breaks a long dictation into paragraphs where the speaker moves on to the next point. */
export function segmentParagraphs(text: string): string {
  if (text.length < 40) return text;
  const paragraphs: string[] = [];
  let start = 0;
  for (let i = 0; i < text.length - 1; i++) {
    if (!SENTENCE_ENDS.includes(text[i])) continue;
    const length = i + 1 - start;
    const rest = text.slice(i + 1);
    const breakHere =
      (length >= 20 && startsWithAny(rest, PARAGRAPH_MARKERS)) ||
      (length >= 60 && startsWithAny(rest, FILLER_PARAGRAPH_MARKERS)) ||
      length >= 250;
    if (breakHere) {
      paragraphs.push(text.slice(start, i + 1));
      start = i + 1;
    }
  }
  paragraphs.push(text.slice(start));
  return paragraphs.join('\n\n');
}

const LINE_END_PUNCTUATION = /[。．.，,、；;：:！!？?…⋯～~—－\s]+$/;

export function stripParagraphEndPunctuation(text: string): string {
  return text
    .split('\n')
    .map((line) => line.replace(LINE_END_PUNCTUATION, ''))
    .join('\n');
}

const TO_SPACE = new Set([
  ...'，。、；：！？…⋯‘’“”（）《》〈〉「」『』【】—－～·',
  '"', "'", '`', '@',
  ...'~!?,;:()[]{}<>_=+|\\#^&*-',
]);
const isDigit = (ch: string | undefined) => ch !== undefined && ch >= '0' && ch <= '9';

/** Punctuation becomes spaces; a dot touching a digit (99.5, "3.") is part of a number and stays. */
export function punctuationToSpaces(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === '.') out += isDigit(text[i - 1]) || isDigit(text[i + 1]) ? ch : ' ';
    else out += TO_SPACE.has(ch) ? ' ' : ch;
  }
  return out
    .replace(/[^\S\n]+/g, ' ')
    .replace(/ ?\n ?/g, '\n')
    .trim();
}
