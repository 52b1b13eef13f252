// The tray's clean-up item says "unavailable" while the server in force
// cannot clean up at all, as the title bar does: the tray is told every
// change of the server's answer, the work mode and the clean-up source.

import { getSetting, setTrayAiUnavailable } from '../bridge';
import { subscribeModeStatus } from '../recorder/speechCatalogue';
import { subscribeServerAiSource } from './aiSwitch';
import { refreshServerCleanup, serverCleanupMissing, subscribeServerCleanup } from './serverCleanup';

/** Starts following; the answer stops it. */
export function followServerCleanupInTray(): () => void {
  let live = true;
  let asked = 0;
  let told: boolean | null = null;
  // The providers page announces a new source before it is stored.
  const settle = async (source?: string) => {
    const mine = ++asked;
    const [mode, stored] = await Promise.all([
      getSetting<string>('workMode', 'server').catch(() => 'server'),
      source ?? getSetting<string>('server.aiSource', 'managed').catch(() => 'managed'),
    ]);
    if (!live || mine !== asked) return;
    const missing = serverCleanupMissing(String(mode), String(stored));
    if (missing === told) return;
    told = missing;
    await setTrayAiUnavailable(missing);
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
}
