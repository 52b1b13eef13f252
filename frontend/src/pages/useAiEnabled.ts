import { useEffect, useState } from 'react';
import { getAiEnabled, getAiSwitchRefusal, initAiEnabledSwitch, isAiEnabledLoaded, subscribeAiEnabled } from '../cleanup/aiSwitch';
import { followServerCleanupMissing } from '../cleanup/followServerCleanup';

/** The clean-up switch, whether it has been read yet, and why its last flip was not stored. */
export function useAiEnabled(): { enabled: boolean; loaded: boolean; refusal: string } {
  const now = () => ({ enabled: getAiEnabled(), loaded: isAiEnabledLoaded(), refusal: getAiSwitchRefusal() });
  const [state, setState] = useState(now);
  useEffect(() => {
    const unsubscribe = subscribeAiEnabled(() => setState(now()));
    void initAiEnabledSwitch().catch((error: unknown) => console.warn('[pages] aiEnabled unreadable:', error));
    setState(now());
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
