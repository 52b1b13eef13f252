// The page's one recorder, created when the main page starts.

import { installCleanupServices } from '../cleanup/recorderServices';
import { BrowserAudioCapture } from './audioCapture';
import { CompanionServerProvider } from './companionServerProvider';
import { BasicOverlayService } from './overlayService';
import { RecorderController } from './recorderController';
import { UnavailableProvider } from './unavailableProvider';
import type { WorkMode } from './types';

let instance: RecorderController | null = null;

export function getRecorder(): RecorderController | null {
  return instance;
}

export async function startRecorder(): Promise<RecorderController> {
  if (instance) return instance;
  // Without its settings clean-up still works from the defaults; a dictation must not wait on it.
  await installCleanupServices({ showPresetSwitched: (name) => instance?.showPresetSwitched(name) }).catch((error: unknown) => console.warn('[recorder] clean-up settings unreadable:', error));
  const server = new CompanionServerProvider();
  instance = new RecorderController({
    providerFor: (mode: WorkMode) => (mode === 'server' ? server : new UnavailableProvider(mode)),
    capture: new BrowserAudioCapture(),
    overlay: new BasicOverlayService(),
  });
  await instance.init();
  return instance;
}
