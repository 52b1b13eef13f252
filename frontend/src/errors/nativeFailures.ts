// The native layer's own failures, told in the user's language. The native
// layer answers in English; each of its failure texts is the English text of
// a `nativeFailure` dictionary key, so the page knows one by its English
// text, reads the variable parts back out, and shows the text of its
// language. A part that is itself such a failure (the reason an address was
// refused) is told the same way; anything else (a provider's message, the
// system's error text) stays as it came. A text that no key matches is not
// the program's own and is shown unchanged.

import { en } from '../i18n/dictionaries';
import { translate, translateIn } from '../i18n';

const GROUP = 'nativeFailure.';
// A `{collection}` part is a key of what a backup holds ("history"), told by its name.
const COLLECTION_GROUP = 'collectionName.';
// Deep enough for "refused: <reason>" inside a restore's failure; no deeper is written.
const MAX_DEPTH = 3;

interface Pattern {
  key: string;
  regex: RegExp;
  head: string;
  tail: string;
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

let patterns: Pattern[] | null = null;

function compiled(): Pattern[] {
  patterns ??= Object.keys(en)
    .filter((key) => key.startsWith(GROUP))
    .map((key) => {
      const pieces = en[key].split(/(\{\w+\})/);
      return {
        key,
        regex: new RegExp(`^${pieces.map((piece) => (/^\{\w+\}$/.test(piece) ? `(?<${piece.slice(1, -1)}>[\\s\\S]*?)` : escape(piece))).join('')}$`),
        head: pieces[0],
        tail: pieces.length > 1 ? pieces[pieces.length - 1] : '',
      };
    });
  return patterns;
}

export interface NativeFailure {
  key: string;
  params: Record<string, string>;
}

/** The dictionary key and parts of a native failure text, or null for any other text. */
export function nativeFailureOf(text: string): NativeFailure | null {
  for (const { key, regex, head, tail } of compiled()) {
    // The ends first, in linear time: on a long text that does not end as
    // this one does, the search would take the square of its length.
    if (!text.startsWith(head) || !text.endsWith(tail)) continue;
    const match = regex.exec(text);
    // A text whose parts do not rebuild it exactly is not this one.
    if (match && translateIn('en', key, match.groups ?? {}) === text) return { key, params: { ...(match.groups ?? {}) } };
  }
  return null;
}

/** The text as the user reads it: a native failure in the page's language, anything else unchanged. */
export function nativeFailureText(text: string, depth = 0): string {
  const failure = depth < MAX_DEPTH ? nativeFailureOf(text) : null;
  if (!failure) return text;
  const params: Record<string, string> = {};
  for (const [name, value] of Object.entries(failure.params)) {
    params[name] = name === 'collection' && Object.hasOwn(en, COLLECTION_GROUP + value) ? translate(COLLECTION_GROUP + value) : nativeFailureText(value, depth + 1);
  }
  return translate(failure.key, params);
}

/** A failure text of the native layer that refused an address. */
export const isRefusedAddressText = (text: string): boolean => text.includes('the address cannot be used: ');
