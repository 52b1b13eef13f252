// The native layer's own failures, told in the user's language. The native
// layer answers in English; each of its failure texts is the English text of
// a `nativeFailure` dictionary key (or of a `libraryText` key, for what a
// library under it words itself), so the page knows one by its English
// text, reads the variable parts back out, and shows the text of its
// language. A part that is itself such a failure is told the same way,
// however deeply it is wrapped ("Request failed: builder error: Bad
// hostname"), and so is a reason after the setting it was found in
// ("appSettings.webdav.url: it holds a backslash"), and the system's own
// words for a failed call ("Read-only file system (os error 30)"), told by
// the error's number wherever they sit. Anything else (a provider's message)
// stays as it came, and a text that no key matches is not the program's own
// and is shown unchanged.
//
// Every page reads native failures through this one reader, so a failure is
// told by its kind wherever it sits, never by the sentence it starts with.

import { en } from '../i18n/dictionaries';
import { translate, translateIn } from '../i18n';

const GROUPS = ['nativeFailure.', 'libraryText.', 'providerText.'];
// A part named so is a word of a fixed set, told by the group that holds
// the set (found by its English word): what a backup holds ("history"),
// where the JSON parser was and what it met, the phrase after a status.
const WORD_GROUPS: Record<string, string> = {
  collection: 'collectionName.',
  service: 'serviceName.',
  which: 'credentialName.',
  context: 'jsonPart.',
  unexpected: 'jsonPart.',
  expected: 'jsonPart.',
  phrase: 'httpPhrase.',
  kind: 'jsonKind.',
};
// A part named so is one of the texts of its group alone: what the local
// model's library was doing ("load /models/a.gguf").
const PART_GROUPS: Record<string, string> = { operation: 'libraryOperation.' };
// A reason after the place in a file where it was found; the place is a
// setting's path, never prose.
const SETTING_PLACE = 'failurePlace.setting';
const SETTING_AT = /^([A-Za-z_][\w-]*(?:\.[\w-]+|\[\d+\])+): /;
// Deep enough for the parser's reason inside its position inside a file's
// failure inside a restore's; no deeper is written.
const MAX_DEPTH = 6;

// The system's words for a failed call, as the native layer passes them on.
const OS_ERROR = / \(os error (\d{1,9})\)$/;
const OS_GROUP = 'osError.';

interface Pattern {
  key: string;
  // Literal pieces around the placeholders: names.length + 1 of them.
  pieces: string[];
  names: string[];
}

const patterns = new Map<string, Pattern[]>();

/** The patterns of the groups given, in dictionary order. */
function compiled(groups: readonly string[] = GROUPS): Pattern[] {
  const id = groups.join();
  let found = patterns.get(id);
  if (!found) {
    found = Object.keys(en)
      .filter((key) => groups.some((group) => key.startsWith(group)))
      .map((key) => {
        const split = en[key].split(/\{(\w+)\}/);
        return { key, pieces: split.filter((_, i) => i % 2 === 0), names: split.filter((_, i) => i % 2 === 1) };
      });
    patterns.set(id, found);
  }
  return found;
}

/**
 * The parts of `text` as `pattern` reads them, or null. Each part but the
 * last ends at the first place the text goes on as the pattern does, the
 * last one at the pattern's end: one pass over the text, whatever it holds.
 */
function partsOf(text: string, { pieces, names }: Pattern): Record<string, string> | null {
  const head = pieces[0];
  const tail = pieces[pieces.length - 1];
  if (names.length === 0) return text === head ? {} : null;
  if (!text.startsWith(head) || !text.endsWith(tail) || text.length < head.length + tail.length) return null;
  const end = text.length - tail.length;
  const parts: Record<string, string> = {};
  let at = head.length;
  for (let i = 0; i < names.length - 1; i++) {
    const next = text.indexOf(pieces[i + 1], at);
    if (next < 0 || next > end) return null;
    parts[names[i]] = text.slice(at, next);
    at = next + pieces[i + 1].length;
  }
  if (at > end) return null;
  parts[names[names.length - 1]] = text.slice(at, end);
  return parts;
}

/** A failure as read: its key and its parts, each read again or kept as it came. */
export interface NativeFailure {
  key: string;
  params: Record<string, NativeFailure | string>;
}

function wordOf(group: string, english: string): NativeFailure | null {
  const key = Object.keys(en).find((k) => k.startsWith(group) && en[k] === english);
  return key ? { key, params: {} } : null;
}

let osKeys: Map<string, string> | null = null;

/** The key of each error number the dictionary tells, by the number. */
function osErrorKeys(): Map<string, string> {
  osKeys ??= new Map(
    Object.keys(en)
      .filter((key) => key.startsWith(OS_GROUP) && !en[key].includes('{'))
      .map((key) => [OS_ERROR.exec(en[key])?.[1] ?? '', key]),
  );
  return osKeys;
}

/**
 * "<words> (os error N)", or "<context>: <words> (os error N)" where no
 * failure of ours wraps them: told by the number, the words kept where the
 * number is one the dictionary does not tell or the words are not its own.
 */
function osFailure(text: string, depth: number): NativeFailure | null {
  const tail = OS_ERROR.exec(text);
  if (!tail) return null;
  const body = text.slice(0, tail.index);
  const cut = body.lastIndexOf(': ');
  const words = cut < 0 ? body : body.slice(cut + 2);
  const code = tail[1];
  const key = osErrorKeys().get(code);
  const reason: NativeFailure =
    key && en[key] === `${words}${tail[0]}` ? { key, params: {} } : { key: `${OS_GROUP}other`, params: { text: words, code } };
  if (cut < 0) return reason;
  const context = body.slice(0, cut);
  return { key: `${OS_GROUP}inContext`, params: { context: read(context, depth + 1) ?? context, reason } };
}

function matched(text: string, depth: number, groups?: readonly string[]): NativeFailure | null {
  for (const pattern of compiled(groups)) {
    const parts = partsOf(text, pattern);
    // A text whose parts do not rebuild it exactly is not this one.
    if (!parts || translateIn('en', pattern.key, parts) !== text) continue;
    const params: Record<string, NativeFailure | string> = {};
    for (const [name, value] of Object.entries(parts)) {
      const words = WORD_GROUPS[name];
      const own = PART_GROUPS[name];
      params[name] = (words ? wordOf(words, value) : own ? matched(value, depth + 1, [own]) : read(value, depth + 1)) ?? value;
    }
    return { key: pattern.key, params };
  }
  return null;
}

function read(text: string, depth: number): NativeFailure | null {
  if (depth >= MAX_DEPTH) return null;
  const failure = matched(text, depth);
  if (failure) return failure;
  const place = SETTING_AT.exec(text);
  if (place) {
    const reason = read(text.slice(place[0].length), depth + 1);
    if (reason) return { key: SETTING_PLACE, params: { setting: place[1], reason } };
  }
  return osFailure(text, depth);
}

/** The native failure `text` is, read part by part, or null for any other text. */
export function nativeFailureOf(text: string): NativeFailure | null {
  return read(text, 0);
}

function told(failure: NativeFailure): string {
  const params: Record<string, string> = {};
  for (const [name, value] of Object.entries(failure.params)) params[name] = typeof value === 'string' ? value : told(value);
  return translate(failure.key, params);
}

/** The text as the user reads it: a native failure in the page's language, anything else unchanged. */
export function nativeFailureText(text: string): string {
  const failure = nativeFailureOf(text);
  return failure ? told(failure) : text;
}

/** Every key the failure is made of, its own and its parts', outermost first. */
export function failureKeys(failure: NativeFailure | null): string[] {
  if (!failure) return [];
  return [failure.key, ...Object.values(failure.params).flatMap((value) => (typeof value === 'string' ? [] : failureKeys(value)))];
}

/** A refusal for a key that was never entered: nothing went out, so no key was rejected. */
export const isMissingKeyText = (text: string): boolean =>
  failureKeys(nativeFailureOf(text)).some((key) => key === 'nativeFailure.doubaoMissing' || key === 'providerText.missingApiKey');

/** A failure text of the native layer that refused an address that could mislead. */
export const isRefusedAddressText = (text: string): boolean => text.includes('the address cannot be used: ');

// Why an address could not be used at all: no reading of it gives an
// address (the URL parser's own reasons included), or its scheme is not one
// a request may use. Nothing was sent, so no network is to blame.
const MALFORMED_ADDRESS_KEYS = new Set([
  'nativeFailure.addressNoScheme',
  'nativeFailure.addressNoHost',
  'nativeFailure.addressBadScheme',
  'nativeFailure.addressPortNotNumber',
  'nativeFailure.addressPortTooHigh',
  'nativeFailure.addressNotAscii',
  'nativeFailure.addressIpv4TooManyParts',
  'nativeFailure.addressNotIpv4',
  'nativeFailure.addressIpv6Unclosed',
  'nativeFailure.addressNotIpv6',
  'nativeFailure.addressBadCharacter',
  'nativeFailure.addressSchemeNotAllowed',
  'nativeFailure.addressWebSocketInvalid',
  'nativeFailure.addressBadIpv6Host',
]);

/**
 * A failure that says an address is written wrong, wherever it is wrapped:
 * one of the address reasons, one of the URL parser's, or the request
 * refused before it was built for no other reason it names.
 */
export function isMalformedAddressText(text: string): boolean {
  const failure = nativeFailureOf(text);
  const keys = failureKeys(failure);
  if (keys.some((key) => MALFORMED_ADDRESS_KEYS.has(key) || key.startsWith('libraryText.url'))) return true;
  // "builder error" alone, or with a reason that is no failure of ours: the
  // HTTP library refused the address itself (the header refusal names its header).
  return keys.includes('nativeFailure.requestNotBuilt') || (keys.includes('libraryText.builderError') && /\bbuilder error: (?!header )/.test(text));
}
