// The cloud and local recognition paths call native commands that are not
// in this build yet; their provider is never ready, so a start in those
// modes is refused with the mode's own message instead of failing later.

import type { ProviderCallbacks, TranscriptionProvider, WorkMode } from './types';

export class UnavailableProvider implements TranscriptionProvider {
  constructor(readonly mode: WorkMode) {}
  async connect(_callbacks: ProviderCallbacks): Promise<void> {
    throw new Error(`vokra_error:not_implemented:${this.mode} recognition is not available`);
  }
  start(): boolean {
    return false;
  }
  sendAudio(): void {}
  stop(): boolean {
    return false;
  }
  cancel(): void {}
  disconnect(): void {}
  isReady(): boolean {
    return false;
  }
}
