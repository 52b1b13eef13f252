import { useEffect, useState } from 'react';
import { getSetting } from '../bridge/settings';
import { getAiEnabled, initAiEnabledSwitch, isAiEnabledLoaded, subscribeAiEnabled, subscribeServerAiSource } from '../cleanup/aiSwitch';
import { refreshServerCleanup, serverCleanupMissing, subscribeServerCleanup } from '../cleanup/serverCleanup';
import { subscribeModeStatus } from '../recorder/speechCatalogue';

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
  useEffect(() => {
    let live = true;
    let asked = 0;
    // The providers page announces a new source before it is stored.
    const settle = async (source?: string) => {
      const mine = ++asked;
      const [mode, stored] = await Promise.all([
        getSetting<string>('workMode', 'server').catch(() => 'server'),
        source ?? getSetting<string>('server.aiSource', 'managed').catch(() => 'managed'),
      ]);
      if (live && mine === asked) setMissing(serverCleanupMissing(String(mode), String(stored)));
    };
    const unsubscribers = [
      subscribeServerCleanup(() => void settle()),
      subscribeModeStatus(() => void settle()),
      subscribeServerAiSource((source) => void settle(source)),
    ];
    void settle();
    void refreshServerCleanup();
    return () => {
      live = false;
      for (const unsubscribe of unsubscribers) unsubscribe();
    };
  }, []);
  return missing;
}
