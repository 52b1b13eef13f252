import { useEffect, useState } from 'react';
import { getAiEnabled, initAiEnabledSwitch, isAiEnabledLoaded, subscribeAiEnabled } from '../cleanup/aiSwitch';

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
