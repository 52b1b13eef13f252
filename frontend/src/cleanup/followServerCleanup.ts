// Whether the server in force cannot clean up at all, followed: asked again
// whenever the server's answer, the work mode or the clean-up source
// changes, so a view or the tray that stays up keeps in step with them.

import { getSetting } from '../bridge/settings';
import { subscribeModeStatus } from '../config/speechCatalogue';
import { subscribeServerAiSource } from './aiSwitch';
import { refreshServerCleanup, serverCleanupMissing, subscribeServerCleanup } from './serverCleanup';

/** Calls `listener` with each answer, the latest question's only; the returned function stops following. */
export function followServerCleanupMissing(listener: (missing: boolean) => void): () => void {
  let live = true;
  let asked = 0;
  // The providers page announces a new source before it is stored.
  const settle = async (source?: string) => {
    const mine = ++asked;
    const [mode, stored] = await Promise.all([
      getSetting<string>('workMode', 'server').catch(() => 'server'),
      source ?? getSetting<string>('server.aiSource', 'managed').catch(() => 'managed'),
    ]);
    if (live && mine === asked) listener(serverCleanupMissing(String(mode), String(stored)));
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
