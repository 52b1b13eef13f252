// One subscription function per native event. Each answers an unsubscribe
// at once; see `subscribe` for how an early call behaves.

import { emit, subscribe } from './core';
import type { Unlisten } from './transport';

export const OVERLAY_CARD_DISMISSED = 'overlay-card-dismissed';

type Handler<T = unknown> = (payload: T) => void;

export interface EscapeActionPayload {
  mode: string;
  token: number;
}
export interface CardHotkeyPayload {
  action: string;
  token: number;
}
export interface CardDismissedPayload {
  reason: string;
  token: number;
}

export const onPTTDown = (handler: Handler): Unlisten => subscribe('ptt-down', handler);
export const onPTTUp = (handler: Handler): Unlisten => subscribe('ptt-up', handler);
export const onPTTTimeoutWarning = (handler: Handler): Unlisten => subscribe('ptt-timeout-warning', handler);
export const onToggleHandsFree = (handler: Handler): Unlisten => subscribe('toggle-hands-free', handler);
export const onEscapeAction = (handler: Handler<EscapeActionPayload>): Unlisten => subscribe('escape-action', handler);
export const onCardHotkey = (handler: Handler<CardHotkeyPayload>): Unlisten => subscribe('card-hotkey', handler);
export const onCardDismissed = (handler: Handler<CardDismissedPayload>): Unlisten =>
  subscribe(OVERLAY_CARD_DISMISSED, handler);
export const onMouseShortcutCaptured = (handler: Handler<{ setting: string }>): Unlisten =>
  subscribe('mouse-shortcut-captured', handler);
export const onAiCleanupChanged = (handler: (enabled: boolean) => void): Unlisten =>
  subscribe<{ enabled?: unknown } | null>('ai-cleanup-changed', (payload) => handler(Boolean(payload?.enabled)));
export interface AiCleanupRefusal {
  /** The stored switch, which the tray shows again. */
  enabled: boolean;
  /** The item stood for a clean-up that cannot run, so nothing was written. */
  unavailable: boolean;
  /** The store's reason when it refused the write. */
  error?: string;
}
/** A tray click on the clean-up item that the switch did not follow. */
export const onAiCleanupRefused = (handler: (refusal: AiCleanupRefusal) => void): Unlisten =>
  subscribe<{ enabled?: unknown; unavailable?: unknown; error?: unknown } | null>('ai-cleanup-refused', (payload) =>
    handler({
      enabled: Boolean(payload?.enabled),
      unavailable: payload?.unavailable === true,
      error: typeof payload?.error === 'string' ? payload.error : undefined,
    }),
  );
export const onAiCleanupToggleRequested = (handler: () => void): Unlisten =>
  subscribe('toggle-ai-cleanup', () => handler());
export const onOverlayState = (handler: Handler): Unlisten => subscribe('overlay-state', handler);
export const onPTTLabEvent = (handler: Handler): Unlisten => subscribe('ptt-lab-event', handler);

/** Tells every window that the overlay card of run `token` went away. */
export function notifyCardDismissed(reason: string, token: number): Promise<void> {
  return emit(OVERLAY_CARD_DISMISSED, { reason, token });
}
