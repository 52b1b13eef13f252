// Pages change settings the recorder keeps copies of; this makes the next
// recording see them. A recording already running keeps what it captured.

import { refreshCleanupRuntime } from '../recorder/recorderServices';
import { getRecorder } from '../recorder';

export async function reloadRecorderSettings(): Promise<void> {
  // The recorder's own reload also reloads the clean-up settings; without a recorder only those matter.
  const recorder = getRecorder();
  const reload = recorder ? recorder.refreshRuntimeSettings() : refreshCleanupRuntime();
  await reload.catch((error: unknown) => console.warn('[pages] recorder settings unreadable:', error));
}
