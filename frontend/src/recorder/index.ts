// The page's one recorder. It is made while the page starts up, with the
// provider of the stored work mode, and started (connect, listen to the
// keys) when the shell mounts.

import { installCleanupServices } from './recorderServices';
import { explainRefusedSocket } from '../config/companionHealth';
import { getBackendBaseUrl } from '../config/runtimeConfig';
import { createFocusTracker } from '../insertion/focusTracker';
import { BrowserAudioCapture } from './audioCapture';
import type { CompanionConnection } from './companionConnection';
import { CompanionServerProvider } from './companionServerProvider';
import { OverlayService } from '../overlay/overlayService';
import { RecorderController } from './recorderController';
import { CloudApiProvider } from './cloudApiProvider';
import { LocalProvider } from './localProvider';
import { subscribeLanguage } from '../i18n';
import { refreshModeStatus } from '../config/speechCatalogue';
import type { WorkMode } from './types';

let instance: RecorderController | null = null;
let server: CompanionServerProvider | null = null;

export function getRecorder(): RecorderController | null {
  return instance;
}

/** The companion server's connection, whose state the sidebar shows; null before the recorder exists. */
export function getCompanionConnection(): CompanionConnection | null {
  return server?.connection ?? null;
}

export async function createRecorder(mode: WorkMode = 'server'): Promise<RecorderController> {
  if (instance) return instance;
  const overlay = new OverlayService();
  await overlay.refreshSettings().catch((error: unknown) => console.warn('[recorder] overlay settings unreadable:', error));
  if (instance) return instance;
  installCleanupServices({ showPresetSwitched: (name) => instance?.showPresetSwitched(name) });
  const companion = (server = new CompanionServerProvider());
  // A refused dictation socket is explained by the health answer, so that
  // the views and a press say why, as the pages do.
  companion.connection.onRefused(() => void explainRefusedSocket(getBackendBaseUrl()));
  instance = new RecorderController({
    providerFor: (m: WorkMode) => (m === 'server' ? companion : m === 'cloud_api' ? new CloudApiProvider() : new LocalProvider()),
    initialMode: mode,
    capture: new BrowserAudioCapture(),
    overlay,
    focusTracker: createFocusTracker(),
  });
  return instance;
}

export async function startRecorder(): Promise<RecorderController> {
  const recorder = await createRecorder();
  const refreshStatus = () => void refreshModeStatus().catch((error: unknown) => console.warn('[recorder] work-mode status unreadable:', error));
  refreshStatus();
  // Its texts are in the interface language.
  subscribeLanguage(refreshStatus);
  await recorder.init();
  return recorder;
}
