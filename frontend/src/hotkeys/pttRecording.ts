// What the push-to-talk field does with the keys pressed while it records:
// every key seen is part of the shortcut, and the first release of a held
// key commits the set (so Q then left Ctrl records the same text as left
// Ctrl then Q). A mouse button reported by the native capture commits after
// 400 ms.

import { normalizePttShortcut, validatePttShortcut } from './shortcutModel';
import type { PageCheck } from './candidates';

export const MOUSE_COMMIT_DELAY_MS = 400;

export type PttCommit = { value: string } | { error: string };

/** The field's own rules (no legacy Shift allowance), then the page's check. */
export async function checkPttCandidate(value: string, pageCheck?: PageCheck): Promise<string | null> {
  return validatePttShortcut(value) ?? (pageCheck ? await pageCheck(value) : null);
}

export class PttRecording {
  private readonly held = new Set<string>();
  private readonly seen = new Set<string>();
  private committed = false;

  /** The live text of the keys seen so far. */
  get live(): string {
    return normalizePttShortcut([...this.seen]);
  }

  get anyHeld(): boolean {
    return this.held.size > 0;
  }

  keyDown(code: string, repeat: boolean): boolean {
    if (this.committed || repeat || this.held.has(code)) return false;
    this.held.add(code);
    this.seen.add(code);
    return true;
  }

  /** The text to commit when this release ends the recording, else null. */
  keyUp(code: string): string | null {
    if (this.committed || !this.held.has(code)) return null;
    this.committed = true;
    const text = this.live;
    this.held.clear();
    this.seen.clear();
    return text;
  }

  /** A captured mouse button ends the recording, unless a commit came first. */
  mouse(setting: string): string | null {
    if (this.committed || setting === '') return null;
    this.committed = true;
    this.held.clear();
    this.seen.clear();
    return setting;
  }
}
