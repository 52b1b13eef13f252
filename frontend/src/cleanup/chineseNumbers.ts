// Chinese numerals written as digits in raw recogniser text. Each pass only
// converts a match whose values parse; anything doubtful is left as spoken,
// since a wrong digit is worse than an unconverted word.

const DIGIT_VALUES: Readonly<Record<string, number>> = {
  零: 0, 〇: 0, 一: 1, 幺: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9,
};
const SMALL_UNITS: Readonly<Record<string, number>> = { 十: 10, 百: 100, 千: 1000 };
const LARGE_UNITS: Readonly<Record<string, number>> = { 万: 10_000, 亿: 100_000_000 };

const DIGITS = '零〇一幺二两三四五六七八九';
const UNITS = '十百千万亿';
const NUMERAL = DIGITS + UNITS;
const HOUR_CHARS = '零一二两三四五六七八九十';
const MINUTE_DIGITS = '零一二两三四五六七八九';

export const NUMERAL_EXCEPTIONS: readonly string[] = ['千万', '万一', '万万', '千千万万', '亿万', '万千', '十万八千'];

export const TIME_OF_DAY_WORDS: readonly string[] = [
  '凌晨', '清晨', '早晨', '早上', '上午', '中午', '下午', '傍晚', '晚上', '夜里', '半夜', '今早', '今晚', '明早', '明晚', '昨晚',
];

/** The value of a run of numeral characters, or null when it is not one. */
export function parseChineseNumeral(run: string): number | null {
  if (run.length === 0) return null;
  let total = 0;
  let section = 0;
  let digit = 0;
  let lastUnit = 0;
  let zero = false;
  for (const ch of run) {
    if (ch in DIGIT_VALUES) {
      // Two digits in a row ("一四五") are read out digit by digit, not a
      // quantity; only 零 may stand before another digit (一百零五).
      if (digit !== 0) return null;
      digit = DIGIT_VALUES[ch];
      if (ch === '零' || ch === '〇') zero = true;
    } else if (ch in SMALL_UNITS) {
      section += (digit || 1) * SMALL_UNITS[ch];
      digit = 0;
      lastUnit = SMALL_UNITS[ch];
    } else if (ch in LARGE_UNITS) {
      section += digit;
      total += section * LARGE_UNITS[ch];
      section = 0;
      digit = 0;
      lastUnit = LARGE_UNITS[ch];
      zero = false;
    } else {
      return null;
    }
  }
  // 两百五 means 250: a trailing digit after a unit fills the next lower place,
  // unless a 零 said it is the ones (一百零五 is 105).
  if (digit !== 0 && lastUnit >= 10 && !zero) digit = (digit * lastUnit) / 10;
  return total + section + digit;
}

function digitByDigit(run: string): string | null {
  let out = '';
  for (const ch of run) {
    if (!(ch in DIGIT_VALUES)) return null;
    out += String(DIGIT_VALUES[ch]);
  }
  return out;
}

/** A numeral with an optional "点" decimal part, as text ("三点五" is "3.5"). */
export function parseChineseDecimal(run: string): string | null {
  const dot = run.indexOf('点');
  if (dot < 0) {
    const value = parseChineseNumeral(run);
    return value === null ? null : String(value);
  }
  const head = run.slice(0, dot);
  const whole = head === '' ? 0 : parseChineseNumeral(head);
  const tail = run.slice(dot + 1);
  if (whole === null || tail === '') return null;
  const decimals = digitByDigit(tail);
  return decimals === null ? null : `${whole}.${decimals}`;
}

const isAsciiLetter = (ch: string | undefined) => ch !== undefined && /^[A-Za-z]$/.test(ch);

/** "GPT五点四" reads "GPT 5.4": digits glued to a Latin word would look like one token. */
function letterSpaced(text: string, offset: number, converted: string): string {
  return isAsciiLetter(text[offset - 1]) ? ` ${converted}` : converted;
}

function parseHour(run: string): number | null {
  if (run.length > 1 && !run.includes('十')) return null;
  const hour = parseChineseNumeral(run);
  return hour !== null && hour <= 24 ? hour : null;
}

function parseMinute(run: string): number | null {
  const minute = parseChineseNumeral(run);
  return minute !== null && minute <= 59 ? minute : null;
}

const PERCENT = new RegExp(`百分之([${NUMERAL}点]+)`, 'g');
const FRACTION = new RegExp(`([${NUMERAL}]+)分之([${NUMERAL}]+)`, 'g');
const CLOCK = new RegExp(
  `([${HOUR_CHARS}]+)点(?:(半)|([${HOUR_CHARS}]+)分(?!之)|([${MINUTE_DIGITS}]*十[${MINUTE_DIGITS}]*))`,
  'g',
);
const BARE_HOUR = new RegExp(`([${HOUR_CHARS}]+)点(?![${DIGITS}点])`, 'g');
// The digit class in the look-ahead stops the engine from backing off to a
// shorter group and converting half of "三点一四五分".
const DECIMAL = new RegExp(`([${NUMERAL}]+)((?:点[${DIGITS}]+)+)(?![${DIGITS}十百千万亿分时点刻秒])`, 'g');
const INTEGER = new RegExp(`[${NUMERAL}]{2,}`, 'g');
const HAS_UNIT = new RegExp(`[${UNITS}]`);

export function normalizeChineseNumbers(input: string): string {
  let text = input;

  text = text.replace(PERCENT, (match, run: string, offset: number, whole: string) => {
    const value = parseChineseDecimal(run);
    return value === null ? match : letterSpaced(whole, offset, `${value}%`);
  });

  text = text.replace(FRACTION, (match, denominator: string, numerator: string) => {
    const d = parseChineseNumeral(denominator);
    const n = parseChineseNumeral(numerator);
    return d === null || n === null ? match : `${n}/${d}`;
  });

  text = text.replace(CLOCK, (match, hourRun: string, half?: string, minuteRun?: string, bareMinutes?: string) => {
    const hour = parseHour(hourRun);
    if (hour === null) return match;
    if (half) return `${hour}点半`;
    const minute = parseMinute(minuteRun ?? bareMinutes ?? '');
    if (minute === null) return match;
    return minuteRun ? `${hour}点${minute}分` : `${hour}点${minute}`;
  });

  text = text.replace(BARE_HOUR, (match, hourRun: string, offset: number, whole: string) => {
    const hour = parseHour(hourRun);
    if (hour === null) return match;
    const clockWord = whole[offset + match.length] === '钟';
    const before = whole.slice(0, offset);
    const timeOfDay = TIME_OF_DAY_WORDS.some((word) => before.endsWith(word));
    if (!hourRun.includes('十') && !clockWord && !timeOfDay) return match;
    return letterSpaced(whole, offset, `${hour}点`);
  });

  text = text.replace(DECIMAL, (match, run: string, groups: string, offset: number, whole: string) => {
    const value = parseChineseNumeral(run);
    if (value === null) return match;
    let out = String(value);
    for (const group of groups.split('点').slice(1)) {
      const digits = digitByDigit(group);
      if (digits === null) return match;
      out += `.${digits}`;
    }
    return letterSpaced(whole, offset, out);
  });

  text = text.replace(INTEGER, (match, offset: number, whole: string) => {
    if (!HAS_UNIT.test(match) || NUMERAL_EXCEPTIONS.includes(match)) return match;
    const value = parseChineseNumeral(match);
    return value === null ? match : letterSpaced(whole, offset, String(value));
  });

  return text;
}
