import { useEffect, useState } from 'react';
import { getSetting } from '../bridge/settings';
import { getAiEnabled, initAiEnabledSwitch, isAiEnabledLoaded, subscribeAiEnabled } from '../cleanup/aiSwitch';
import { refreshServerCleanup, serverCleanupMissing, subscribeServerCleanup } from '../cleanup/serverCleanup';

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
 */
export function useServerCleanupMissing(): boolean {
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    let live = true;
    const settle = async () => {
      const [mode, source] = await Promise.all([
        getSetting<string>('workMode', 'server').catch(() => 'server'),
        getSetting<string>('server.aiSource', 'managed').catch(() => 'managed'),
      ]);
      if (live) setMissing(serverCleanupMissing(String(mode), String(source)));
    };
    const unsubscribe = subscribeServerCleanup(() => void settle());
    void settle();
    void refreshServerCleanup();
    return () => {
      live = false;
      unsubscribe();
    };
  }, []);
  return missing;
}
