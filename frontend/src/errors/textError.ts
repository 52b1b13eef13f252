// A failure of the program's own making, told in the user's language. Its
// message stays English (with its "vokra_error:<code>:" prefix when it has
// one) for logs and for the classifiers that read failure texts; the page
// shows `shownText`, translated when it is shown. A parameter that is itself
// a failure is shown the same way, so "upload failed: timed out" is all in
// one language; a provider's own words inside it stay as they came.

import { translate, translateIn } from '../i18n';

type Params = Record<string, unknown>;

export class TextError extends Error {
  constructor(
    readonly key: string,
    readonly params: Params = {},
    readonly code: string | null = null,
  ) {
    const english = translateIn('en', key, paramsIn(params, (e) => (e instanceof TextError ? e.englishText() : plainText(e))));
    super(code ? `vokra_error:${code}:${english}` : english);
    this.name = 'TextError';
  }

  /** The English text without the code prefix. */
  englishText(): string {
    return translateIn('en', this.key, paramsIn(this.params, (e) => (e instanceof TextError ? e.englishText() : plainText(e))));
  }

  /** The text in the page's language. */
  shownText(shown: (nested: unknown) => string): string {
    return translate(this.key, paramsIn(this.params, shown));
  }
}

function plainText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function paramsIn(params: Params, text: (e: unknown) => string): Params {
  const out: Params = {};
  for (const [name, value] of Object.entries(params)) out[name] = value instanceof Error ? text(value) : value;
  return out;
}
