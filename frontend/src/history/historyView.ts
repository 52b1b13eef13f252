// What the history page derives from a stored record: the text it shows,
// the voice length, the day groups, the search highlights and the file
// names of a download or an export. Plain functions, so they are tested
// without a page.

import { translate } from '../i18n';

export const HISTORY_PAGE_SIZE = 100;
export const SEARCH_DEBOUNCE_MS = 300;

export type HistoryRecord = Record<string, unknown> & { id: string; timestamp: number };

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const positive = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
const number = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** Stored records as the list answers them; anything without an id or a time is left out. */
export function readRecords(list: unknown[]): HistoryRecord[] {
  return list.filter(
    (r): r is HistoryRecord =>
      r !== null && typeof r === 'object' && typeof (r as HistoryRecord).id === 'string' && typeof (r as HistoryRecord).timestamp === 'number',
  );
}

export const displayText = (r: HistoryRecord) => text(r.llmText) || text(r.asrText);

export const isEmptyRecord = (r: HistoryRecord) => r.isEmpty === true || (displayText(r) === '' && number(r.charCount) === 0);

export const voiceLengthSec = (r: HistoryRecord) => positive(r.durationSec) || positive(r.asrDurationSec) || positive(r.audioDurationSec);

export function recognitionTimes(r: HistoryRecord): { total: string; asr: number; llm: number } {
  const asr = number(r.asrMs);
  const llm = number(r.llmMs);
  return { total: ((asr + llm) / 1000).toFixed(1), asr, llm };
}

const PROVIDER_NAMES: Readonly<Record<string, string>> = {
  doubao_v2: 'Doubao-Seed-ASR-2.0',
  doubao: 'Doubao-Seed-ASR',
  qwen: 'qwen3-asr-flash',
  qwen_omni_35_plus: 'qwen3.5-omni-plus-realtime',
  qwen_omni_35_flash: 'qwen3.5-omni-flash-realtime',
  qwen_omni_flash: 'qwen3-omni-flash-realtime',
  qwen_omni_turbo: 'qwen-omni-turbo-realtime',
  qwen_omni_plus: 'qwen3.5-omni-plus-realtime',
};

export const providerDisplayName = (id: string) => (Object.prototype.hasOwnProperty.call(PROVIDER_NAMES, id) ? PROVIDER_NAMES[id] : id);

export const workModeLabelKey = (mode: string) =>
  mode === 'server' ? 'record.modeServer' : mode === 'cloud_api' ? 'record.modeCloudApi' : 'record.modeLocal';

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

export interface DayGroup {
  key: string;
  label: string;
  records: HistoryRecord[];
}

function dayLabel(day: Date, now: Date, locale: string): string {
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  const monthDay = new Intl.DateTimeFormat(locale, { month: 'long', day: 'numeric' }).format(day);
  if (dayKey(day) === dayKey(now)) return `${translate('record.today')} · ${monthDay}`;
  if (dayKey(day) === dayKey(yesterday)) return `${translate('record.yesterday')} · ${monthDay}`;
  return new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'long', day: 'numeric' }).format(day);
}

/** Records by local calendar day, newest day first, keeping the answer's order inside a day. */
export function groupByDay(records: HistoryRecord[], now: Date, locale: string): DayGroup[] {
  const groups = new Map<string, { day: Date; records: HistoryRecord[] }>();
  for (const r of records) {
    const day = new Date(r.timestamp);
    const key = dayKey(day);
    const group = groups.get(key) ?? { day: new Date(day.getFullYear(), day.getMonth(), day.getDate()), records: [] };
    group.records.push(r);
    groups.set(key, group);
  }
  return [...groups.entries()]
    .sort((a, b) => b[1].day.getTime() - a[1].day.getTime())
    .map(([key, g]) => ({ key, label: dayLabel(g.day, now, locale), records: g.records }));
}

const two = (n: number) => String(n).padStart(2, '0');
export const timeOfDay = (timestamp: number) => {
  const d = new Date(timestamp);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

export interface TextPiece {
  text: string;
  hit: boolean;
}

/** Every occurrence of the keyword (ignoring case), left to right, never overlapping. */
export function highlightPieces(value: string, keyword: string): TextPiece[] {
  const needle = keyword.trim().toLowerCase();
  if (needle === '') return value === '' ? [] : [{ text: value, hit: false }];
  const lower = value.toLowerCase();
  const pieces: TextPiece[] = [];
  let from = 0;
  // Lower-casing can change a string's length (İ); then no highlight beats a wrong one.
  if (lower.length !== value.length) return [{ text: value, hit: false }];
  for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
    if (at > from) pieces.push({ text: value.slice(from, at), hit: false });
    pieces.push({ text: value.slice(at, at + needle.length), hit: true });
    from = at + needle.length;
  }
  if (from < value.length) pieces.push({ text: value.slice(from), hit: false });
  return pieces;
}

/** Paragraphs at runs of two or more line breaks; a single break stays inside its paragraph. */
export const paragraphs = (value: string) => (value.includes('\n') ? value.split(/\n{2,}/) : [value]);

/** vokra_YYYYMMDD_HHMMSS.wav in local time. */
export function downloadFileName(timestamp: number): string {
  const d = new Date(timestamp);
  return `vokra_${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}_${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}.wav`;
}

/** The patch an edit stores, or null when the text did not change. */
export function editPatch(r: HistoryRecord, buffer: string, now: number): Record<string, unknown> | null {
  if (buffer === displayText(r)) return null;
  return { llmText: buffer, charCount: buffer.length, isEmpty: buffer.trim() === '', manualEditedAt: now };
}

/** Rows of an edit box: the lines of its text, at least 2, at most 12. */
export const editRows = (value: string) => Math.min(12, Math.max(2, value.split('\n').length));

export type EmptyKind = 'search' | 'starred' | 'none';
export const emptyTextKey = (kind: EmptyKind) =>
  kind === 'search' ? 'history.emptyNoMatch' : kind === 'starred' ? 'history.emptyFavorites' : 'history.empty';

/** Seconds as minutes:seconds, both floored and two digits; minutes may grow past two. */
export function clockText(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}
