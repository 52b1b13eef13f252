// The page's one recorder, created when the main page starts.

import { postProcessText } from '../cleanup/postProcess';
import { setCleanupServices } from './cleanupSeam';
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
  setCleanupServices({ postProcessText: (text, raw) => postProcessText(text, { rawAsr: raw }) });
  const server = new CompanionServerProvider();
  instance = new RecorderController({
    providerFor: (mode: WorkMode) => (mode === 'server' ? server : new UnavailableProvider(mode)),
    capture: new BrowserAudioCapture(),
    overlay: new BasicOverlayService(),
  });
  await instance.init();
  return instance;
}
