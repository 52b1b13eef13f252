import { useEffect, useState } from 'react';
import { getAiEnabled, initAiEnabledSwitch, isAiEnabledLoaded, subscribeAiEnabled } from '../cleanup/aiSwitch';
import { followServerCleanupMissing } from '../cleanup/followServerCleanup';

/** The clean-up switch and whether it has been read yet. */
export function useAiEnabled(): { enabled: boolean; loaded: boolean } {
  const [state, setState] = useState(() => ({ enabled: getAiEnabled(), loaded: isAiEnabledLoaded() }));
  useEffect(() => {
    const unsubscribe = subscribeAiEnabled((enabled) => setState({ enabled, loaded: isAiEnabledLoaded() }));
    void initAiEnabledSwitch().catch((error: unknown) => console.warn('[pages] aiEnabled unreadable:', error));
    setState({ enabled: getAiEnabled(), loaded: isAiEnabledLoaded() });
    return unsubscribe;
  }, []);
  return state;
}

/**
 * True when the clean-up is the companion server's and the server has said
 * it cannot do any: the switch may be on, but nothing will be cleaned up.
 * Asked again when the server's answer, the work mode or the clean-up
 * source changes, so a view that stays up (the title bar) follows them.
 */
export function useServerCleanupMissing(): boolean {
  const [missing, setMissing] = useState(false);
  useEffect(() => followServerCleanupMissing(setMissing), []);
  return missing;
}
