// Pages change settings the recorder keeps copies of; this makes the next
// recording see them. A recording already running keeps what it captured.

import { refreshCleanupRuntime } from '../cleanup/recorderServices';
import { getRecorder } from '../recorder';

export async function reloadRecorderSettings(): Promise<void> {
  await refreshCleanupRuntime().catch((error: unknown) => console.warn('[pages] clean-up settings unreadable:', error));
  await getRecorder()?.refreshRuntimeSettings().catch((error: unknown) => console.warn('[pages] recorder settings unreadable:', error));
}
