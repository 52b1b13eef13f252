// At most one shortcut field records at a time. The first recording field
// suspends the in-window fallback and asks the native layer to capture keys;
// the last one to stop gives both back. Failures of the two native calls are
// ignored: a field still records what reaches the page.

import { beginShortcutCapture, endShortcutCapture } from '../bridge';
import { setKeyFallbackCapture } from './keyFallback';

export interface CaptureDeps {
  setFallbackCapture(on: boolean): void;
  begin(): Promise<void>;
  end(): Promise<void>;
}

export class CaptureOwner {
  private owner: symbol | null = null;
  private cancelOwner: (() => void) | null = null;

  constructor(private readonly deps: CaptureDeps) {}

  /** Makes `id` the recording field; another recording field is cancelled first. */
  start(id: symbol, cancel: () => void): void {
    if (this.owner === id) return;
    const previous = this.cancelOwner;
    const wasIdle = this.owner === null;
    this.owner = id;
    this.cancelOwner = cancel;
    previous?.();
    if (wasIdle) {
      this.deps.setFallbackCapture(true);
      this.deps.begin().catch(() => undefined);
    }
  }

  stop(id: symbol): void {
    if (this.owner !== id) return;
    this.owner = null;
    this.cancelOwner = null;
    this.deps.setFallbackCapture(false);
    this.deps.end().catch(() => undefined);
  }

  owns(id: symbol): boolean {
    return this.owner === id;
  }

  /** True when `id` records: the key event is then kept from the page. */
  claim(id: symbol, event: KeyboardEvent): boolean {
    if (!this.owns(id)) return false;
    event.preventDefault();
    event.stopPropagation();
    return true;
  }

  /** The window lost focus: the recording field stops. */
  blur(): void {
    const cancel = this.cancelOwner;
    cancel?.();
  }
}

export const captureOwner = new CaptureOwner({
  setFallbackCapture: setKeyFallbackCapture,
  begin: beginShortcutCapture,
  end: endShortcutCapture,
});

/** How long an error stays under a shortcut field. */
export const FIELD_ERROR_MS = 6000;
