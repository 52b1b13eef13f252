// First-run onboarding: its steps, and what skipping or finishing stores.

import { notifyShortcutsChanged, setSetting } from '../bridge';
import { APP_VERSION } from './startup';

export const ONBOARDING_STEPS = ['welcome', 'features', 'hotkey', 'try', 'done'] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

/** Skip and finish both store the version, so the onboarding never shows again. */
export async function completeOnboarding(): Promise<void> {
  await setSetting('onboardingVersion', APP_VERSION);
  notifyShortcutsChanged();
}

export const needsOnboarding = (stored: unknown) => typeof stored !== 'string' || stored === '';
