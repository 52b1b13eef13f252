// A button that opens a web address in the desktop's browser says why when
// nothing opened (no opener, or one that failed), in the page's language,
// beside itself; the next press clears it.

import { useCallback } from 'react';
import { openUrl } from '../bridge';
import { useOpenFolder } from './useOpenFolder';

export function useOpenLink(): { failure: string | null; open: (url: string) => void } {
  const { failure, open: run } = useOpenFolder();
  const open = useCallback((url: string) => run(() => openUrl(url)), [run]);
  return { failure, open };
}

export function LinkFailure({ failure }: { failure: string | null }) {
  return failure ? (
    <p className="small field-error" role="alert" data-testid="open-link-failure">
      {failure}
    </p>
  ) : null;
}
