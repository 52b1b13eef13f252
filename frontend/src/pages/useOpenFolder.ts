import { useCallback, useState } from 'react';
import { errorText } from '../errors/errorCodes';

/**
 * A button that opens a folder (or the one holding a file) says why when
 * nothing opens: the file was moved, the folder is gone, no program could
 * be started. `open` runs the command; `failure` is the line to show, or
 * null; the next press clears it.
 */
export function useOpenFolder(): { failure: string | null; open: (command: () => Promise<unknown>) => void } {
  const [failure, setFailure] = useState<string | null>(null);
  const open = useCallback((command: () => Promise<unknown>) => {
    setFailure(null);
    command().catch((error: unknown) => setFailure(errorText(error)));
  }, []);
  return { failure, open };
}
