// The onboarding's hands-free key step. While it shows, the in-window
// fallback and the native hook capture keys instead of acting on them, and
// the recorder ignores key events, so trying a key never starts a dictation. A
// candidate comes from the window's own key presses (committed when one of
// its keys is released), from native key events (committed at once when no
// window key is held), or from a captured mouse button (taken 400 ms later,
// after which capture starts again).

import { keyLabel } from '../hotkeys/keyNames';
import { shortcutDisplayParts, shortcutFromKeyEvent, type KeyEventLike } from '../hotkeys/shortcutModel';

export const MOUSE_CAPTURE_DELAY_MS = 400;

export interface HotkeyStepDeps {
  check(candidate: string): Promise<string | null>;
  beginCapture(): void;
  endCapture(): void;
  setFallbackCapture(on: boolean): void;
  suppressRecorder(on: boolean): void;
  schedule(run: () => void, ms: number): void;
}

export interface HotkeyStepView {
  current: string;
  held: string[];
  confirmed: boolean;
  error: string | null;
}

export class HotkeyStep {
  private held: string[] = [];
  private candidate: string | null = null;
  private committed: string | null = null;
  private error: string | null = null;
  private active = false;
  private readonly listeners = new Set<() => void>();
  private snapshot: HotkeyStepView;

  constructor(
    private current: string,
    private readonly deps: HotkeyStepDeps,
  ) {
    this.snapshot = this.view();
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getView = () => this.snapshot;

  private view(): HotkeyStepView {
    return { current: this.current, held: [...this.held], confirmed: this.committed !== null, error: this.error };
  }

  private changed(): void {
    this.snapshot = this.view();
    for (const listener of [...this.listeners]) listener();
  }

  enter(): void {
    if (this.active) return;
    this.active = true;
    this.deps.suppressRecorder(true);
    this.deps.setFallbackCapture(true);
    this.deps.beginCapture();
  }

  /** Ends capture; answers the key to store, or null when none was committed. */
  leave(): string | null {
    if (!this.active) return null;
    this.active = false;
    this.deps.endCapture();
    this.deps.setFallbackCapture(false);
    this.deps.suppressRecorder(false);
    return this.committed;
  }

  keyDown(event: KeyEventLike & { repeat?: boolean }): void {
    if (!this.active || event.repeat) return;
    if (!this.held.includes(event.code)) this.held.push(event.code);
    const candidate = shortcutFromKeyEvent(event);
    if (candidate) this.candidate = candidate;
    this.changed();
  }

  keyUp(event: KeyEventLike): void {
    if (!this.active || !this.held.includes(event.code)) return;
    const candidate = this.candidate;
    this.held = [];
    this.candidate = null;
    this.changed();
    if (candidate) void this.commit(candidate);
  }

  /** A native `toggle-hands-free` or `ptt-down` named this key. */
  nativeKey(setting: string): void {
    if (!this.active || setting === '' || this.held.length > 0) return;
    void this.commit(setting);
  }

  mouseCaptured(setting: string): void {
    if (!this.active || setting === '') return;
    this.deps.schedule(() => {
      if (!this.active) return;
      void this.commit(setting).then(() => {
        if (this.active) this.deps.beginCapture();
      });
    }, MOUSE_CAPTURE_DELAY_MS);
  }

  private async commit(candidate: string): Promise<void> {
    const error = await this.deps.check(candidate);
    if (!this.active) return;
    this.error = error;
    if (!error) {
      this.committed = candidate;
      this.current = candidate;
    }
    this.changed();
  }
}

/** Labels of a hands-free value as the key chip shows them. */
export function handsFreeLabel(value: string): string {
  const parts = shortcutDisplayParts(value);
  return parts.length > 0 ? parts.join(' + ') : '';
}

export const heldLabels = (held: readonly string[]) => held.map(keyLabel);
