// The in-window key fallback: push-to-talk and hands-free keys that reach
// this page (the native hook did not swallow them) raise the same events the
// hook would, with the source "webview_fallback". One instance per page.
//
// A combination completed by a modifier key is confirmed against the
// physical key state first: a modifier's key-up can be lost while the page
// was not focused, and the page would otherwise start a dictation on a
// stale modifier. Every key event meanwhile invalidates the answer
// (verify_generation), and at most one check runs at a time.

import { emit, getPTTPhysicalKeyStates, getSetting, settingDefault } from '../bridge';
import { isModifier, isPrimaryKey, KEPT_HANDS_FREE_KEYS, keyCode, modifierFamily } from './keyNames';
import { normalizePttShortcut, splitShortcut, validatePttShortcut } from './shortcutModel';

export const FALLBACK_SOURCE = 'webview_fallback';

export type FallbackReason =
  | 'all_members_down'
  | 'physical_members_confirmed'
  | 'member_up'
  | 'window_blur'
  | 'setting_refreshed'
  | 'shortcut_capture';

export interface FallbackKeyEvent {
  code: string;
  repeat: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  preventDefault(): void;
}

export interface FallbackDeps {
  emit(event: string, payload: unknown): void;
  readSetting(key: string, fallback: string): Promise<string>;
  physicalKeyStates(codes: string[]): Promise<boolean[]>;
  now(): number;
  warn(message: string, detail: unknown): void;
}

const FAMILY_FLAG: Readonly<Record<string, keyof FallbackKeyEvent>> = {
  Control: 'ctrlKey',
  Alt: 'altKey',
  Shift: 'shiftKey',
  Meta: 'metaKey',
};

export class KeyFallback {
  pttSetting = '';
  members: string[] = [];
  downSent = false;
  readonly pressed = new Set<string>();
  readonly swallowed = new Set<string>();
  verifyGeneration = 0;
  verifyInFlight = false;
  handsFreeSetting = '';
  handsFreeKey: string | null = null;
  handsFreeLatch = false;
  suspended = false;

  constructor(private readonly deps: FallbackDeps) {}

  async reload(): Promise<void> {
    const fallback = settingDefault('shortcutPTT', 'ControlRight');
    let stored: string;
    try {
      stored = await this.deps.readSetting('shortcutPTT', fallback);
    } catch (error) {
      this.deps.warn('[webview-kb] failed to load PTT setting, using fallback:', error);
      stored = fallback;
    }
    const text = typeof stored === 'string' ? stored : '';
    if (splitShortcut(text).length === 0) {
      this.pttSetting = '';
    } else {
      const normalized = normalizePttShortcut(text);
      if (validatePttShortcut(normalized, { allowLegacyReservedKeys: true }) === null) {
        this.pttSetting = normalized;
      } else {
        this.deps.warn('[webview-kb] invalid PTT setting, falling back to the default:', text);
        this.pttSetting = normalizePttShortcut(fallback);
      }
    }
    this.members = splitShortcut(this.pttSetting);
    this.reset('setting_refreshed');
    let handsFree: string;
    try {
      handsFree = await this.deps.readSetting('shortcutHandsFree', 'AltRight');
    } catch {
      handsFree = 'AltRight';
    }
    this.handsFreeSetting = typeof handsFree === 'string' ? handsFree : 'AltRight';
    this.handsFreeKey = isPrimaryKey(this.handsFreeSetting) ? this.handsFreeSetting : null;
    this.handsFreeLatch = false;
  }

  reset(reason: FallbackReason, key = this.members[0] ?? ''): void {
    this.invalidateCheck();
    if (this.downSent) {
      this.downSent = false;
      this.raise('ptt-up', reason, key);
    }
    this.pressed.clear();
    this.swallowed.clear();
  }

  setCapture(on: boolean): void {
    if (on) this.reset('shortcut_capture');
    this.suspended = on;
    this.pressed.clear();
    this.handsFreeLatch = false;
  }

  blur(): void {
    this.reset('window_blur');
    this.handsFreeLatch = false;
  }

  keyDown(event: FallbackKeyEvent): void {
    if (this.suspended) return;
    const key = event.code;
    if (this.members.includes(key)) {
      this.memberDown(key, event);
      return;
    }
    if (this.handsFreeKey !== null && key === this.handsFreeKey) {
      if (!this.handsFreeLatch) {
        this.handsFreeLatch = true;
        this.deps.emit('toggle-hands-free', { source: FALLBACK_SOURCE, vk: keyCode(this.handsFreeSetting) });
      }
      if (KEPT_HANDS_FREE_KEYS.has(this.handsFreeSetting)) event.preventDefault();
    }
  }

  keyUp(event: FallbackKeyEvent): void {
    if (this.suspended) return;
    const key = event.code;
    if (this.members.includes(key)) {
      this.invalidateCheck();
      if (this.members.length === 1 || this.swallowed.delete(key)) event.preventDefault();
      const wasHeld = this.pressed.delete(key);
      if (wasHeld && this.downSent) {
        this.downSent = false;
        this.raise('ptt-up', 'member_up', key);
      }
      return;
    }
    if (this.handsFreeKey !== null && key === this.handsFreeKey && this.handsFreeLatch) {
      this.handsFreeLatch = false;
      if (KEPT_HANDS_FREE_KEYS.has(this.handsFreeSetting)) event.preventDefault();
    }
  }

  private memberDown(key: string, event: FallbackKeyEvent): void {
    // A modifier released while the page was not looking is dropped when the
    // event says its family is no longer held.
    for (const held of [...this.pressed]) {
      if (held === key || !isModifier(held)) continue;
      if (!event[FAMILY_FLAG[modifierFamily(held)]]) {
        this.pressed.delete(held);
        this.swallowed.delete(held);
      }
    }
    const modifierMembers = this.members.filter(isModifier);
    let keep: boolean;
    if (this.members.length === 1) keep = true;
    else if (isModifier(key)) keep = false;
    else if (event.repeat) keep = this.swallowed.has(key);
    else keep = modifierMembers.every((m) => this.pressed.has(m));
    if (keep) {
      event.preventDefault();
      if (this.members.length >= 2) this.swallowed.add(key);
    }
    this.pressed.add(key);
    if (this.downSent || !this.members.every((m) => this.pressed.has(m))) return;
    if (this.members.length >= 2 && isModifier(key)) {
      void this.physicalCheck();
      return;
    }
    this.invalidateCheck();
    this.downSent = true;
    this.raise('ptt-down', 'all_members_down', key);
  }

  private async physicalCheck(): Promise<void> {
    if (this.verifyInFlight) return;
    this.verifyInFlight = true;
    const generation = ++this.verifyGeneration;
    const setting = this.pttSetting;
    const members = [...this.members];
    try {
      const states = await this.deps.physicalKeyStates(members);
      if (generation !== this.verifyGeneration) return;
      const answer = Array.isArray(states) ? states : [];
      members.forEach((member, i) => {
        if (answer[i] !== true) {
          this.pressed.delete(member);
          this.swallowed.delete(member);
        }
      });
      const allDown = members.every((m, i) => answer[i] === true && this.pressed.has(m));
      if (allDown && !this.suspended && !this.downSent && this.pttSetting === setting) {
        this.downSent = true;
        this.raise('ptt-down', 'physical_members_confirmed', members[0]);
      }
    } catch (error) {
      this.deps.warn('[webview-kb] failed to verify physical PTT state:', error);
    } finally {
      if (generation === this.verifyGeneration) this.verifyInFlight = false;
    }
  }

  private invalidateCheck(): void {
    this.verifyGeneration += 1;
    this.verifyInFlight = false;
  }

  private raise(event: 'ptt-down' | 'ptt-up', reason: FallbackReason, key: string): void {
    const has = (prefix: string) => this.members.some((m) => m.startsWith(prefix));
    const code = keyCode(key);
    this.deps.emit(event, {
      source: FALLBACK_SOURCE,
      reason,
      vk: code,
      keycode: code,
      pttSetting: this.pttSetting,
      timestamp: this.deps.now(),
      altKey: has('Alt'),
      ctrlKey: has('Control'),
      shiftKey: has('Shift'),
      metaKey: has('Meta'),
    });
  }
}

// ---- The page's one instance ----

const pageDeps: FallbackDeps = {
  emit: (event, payload) => {
    emit(event, payload).catch((error) => console.warn(`[webview-kb] emit ${event} failed:`, error));
  },
  readSetting: (key, fallback) => getSetting<string>(key, fallback),
  physicalKeyStates: async (codes) => (await getPTTPhysicalKeyStates(codes)) as boolean[],
  now: () => Date.now(),
  warn: (message, detail) => console.warn(message, detail),
};

let pageFallback: KeyFallback | null = null;
let installed = false;

export function keyFallback(): KeyFallback {
  pageFallback ??= new KeyFallback(pageDeps);
  return pageFallback;
}

export async function installKeyFallback(): Promise<void> {
  if (installed) return;
  installed = true;
  const fallback = keyFallback();
  await fallback.reload();
  document.addEventListener('keydown', (e) => fallback.keyDown(e), true);
  document.addEventListener('keyup', (e) => fallback.keyUp(e), true);
  window.addEventListener('blur', () => fallback.blur());
}

export const reloadKeyFallback = () => keyFallback().reload();
export const setKeyFallbackCapture = (on: boolean) => keyFallback().setCapture(on);
