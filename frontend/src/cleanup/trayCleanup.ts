// The tray's clean-up item says "unavailable" while the server in force
// cannot clean up at all, as the title bar does.

import { setTrayAiUnavailable } from '../bridge';
import { followServerCleanupMissing } from './followServerCleanup';

/** Starts following; the answer stops it. */
export function followServerCleanupInTray(): () => void {
  let told: boolean | null = null;
  return followServerCleanupMissing((missing) => {
    if (missing === told) return;
    told = missing;
    void setTrayAiUnavailable(missing);
  });
}
