// First-run onboarding: its steps, and what skipping or finishing stores.

import { notifyShortcutsChanged, setSetting } from '../bridge';
import { ASR_NOT_READY_REASON, NOT_VOKRA_REASON, SOCKET_REFUSED_REASON, type HealthVerdict } from '../config/companionHealth';
import { APP_VERSION } from './startup';

export const ONBOARDING_STEPS = ['welcome', 'features', 'hotkey', 'try', 'done'] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

/** Skip and finish both store the version, so the onboarding never shows again. */
export async function completeOnboarding(): Promise<void> {
  await setSetting('onboardingVersion', APP_VERSION);
  notifyShortcutsChanged();
}

export type TryHealth = 'ok' | 'no-asr' | 'no-socket' | 'not-vokra' | 'down';

/**
 * The try step's line about the companion: "connected" only for one that can
 * recognise speech over its dictation socket; the other answers in the sentences the diagnostics
 * status uses for them.
 */
export function tryHealth(verdict: HealthVerdict): { state: TryHealth; key: string } {
  if (verdict.kind === 'companion') return verdict.asr ? { state: 'ok', key: 'welcome.connected' } : { state: 'no-asr', key: ASR_NOT_READY_REASON };
  if (verdict.kind === 'no-socket') return { state: 'no-socket', key: SOCKET_REFUSED_REASON };
  if (verdict.kind === 'not-vokra') return { state: 'not-vokra', key: NOT_VOKRA_REASON };
  return { state: 'down', key: 'welcome.notConnected' };
}

export const needsOnboarding = (stored: unknown) => typeof stored !== 'string' || stored === '';
