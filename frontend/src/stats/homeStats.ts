// The Home page's four figures, worked out from the stored running totals.
// Typing is counted at 50 characters a minute for the time saved.

import { translate, type Language } from '../i18n';

export interface TotalsInput {
  totalDurationSec?: unknown;
  totalChars?: unknown;
}

const TYPING_CHARS_PER_MINUTE = 50;

const finiteOrZero = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

/** A number and its unit: "59 min", "1 h", "1 h 1 min". */
export interface Figure {
  value: string;
  unit: string;
  extra?: { value: string; unit: string };
}

export function formatMinutes(minutes: number): Figure {
  const m = Math.round(minutes);
  if (m < 60) return { value: String(m), unit: translate('home.unitMinutes') };
  const rest = m % 60;
  const hours: Figure = { value: String(Math.floor(m / 60)), unit: translate('home.unitHours') };
  if (rest !== 0) hours.extra = { value: String(rest), unit: translate('home.unitMinutes') };
  return hours;
}

const oneDecimal = (value: number) => String(Math.round(value * 10) / 10);

export function formatCharCount(chars: number, language: Language): string {
  if (language === 'zh-CN') {
    if (chars >= 10_000) return translate('home.compactTenThousand', { value: oneDecimal(chars / 10_000) });
    if (chars >= 1_000) return translate('home.compactThousand', { value: oneDecimal(chars / 1_000) });
    return String(chars);
  }
  return new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 1 }).format(chars);
}

export interface HomeFigures {
  timeSpent: Figure;
  chars: string;
  timeSaved: Figure;
  speed: number;
  isNewUser: boolean;
}

export function homeFigures(stats: TotalsInput | null | undefined, language: Language): HomeFigures {
  const seconds = finiteOrZero(stats?.totalDurationSec);
  const chars = finiteOrZero(stats?.totalChars);
  return {
    timeSpent: formatMinutes(seconds / 60),
    chars: formatCharCount(chars, language),
    timeSaved: formatMinutes(chars / TYPING_CHARS_PER_MINUTE),
    speed: charsPerMinute(chars, seconds),
    isNewUser: seconds === 0 && chars === 0,
  };
}

/** Characters a minute, 0 until more than a minute has been dictated. */
export function charsPerMinute(chars: number, seconds: number): number {
  return seconds > 60 ? Math.round(chars / (seconds / 60)) : 0;
}

/** Time saved in seconds: whole minutes of typing at 50 characters a minute. */
export const savedTimeSec = (chars: number) => Math.round(chars / TYPING_CHARS_PER_MINUTE) * 60;
