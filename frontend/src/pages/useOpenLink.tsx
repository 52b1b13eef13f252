// A button that opens a web address in the desktop's browser says why when
// nothing opened (no opener, or one that failed), in the page's language,
// beside itself; the next press clears it.

import { useCallback, useState } from 'react';
import { openUrl } from '../bridge';
import { errorText } from '../errors/errorCodes';

/**
 * `scope`: what the links shown belong to (a provider); a failure said for
 * one scope's link is gone once the page shows another's.
 */
export function useOpenLink(scope?: unknown): { failure: string | null; open: (url: string) => void } {
  const [failed, setFailed] = useState<{ scope: unknown; text: string } | null>(null);
  const open = useCallback(
    (url: string) => {
      setFailed(null);
      openUrl(url).catch((error: unknown) => setFailed({ scope, text: errorText(error) }));
    },
    [scope],
  );
  return { failure: failed !== null && Object.is(failed.scope, scope) ? failed.text : null, open };
}

export function LinkFailure({ failure }: { failure: string | null }) {
  return failure ? (
    <p className="small field-error" role="alert" data-testid="open-link-failure">
      {failure}
    </p>
  ) : null;
}
