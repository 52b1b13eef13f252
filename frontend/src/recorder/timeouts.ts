import type { WorkMode } from './types';

/** Every wait of the recorder, in one record so tests can run on virtual time. */
export const RECORDER_TIMINGS = {
  toggleCooldownMs: 500,
  toggleSuppressMs: 500,
  systemMuteDelayMs: 250,
  handsFreeWarningMs: 240_000,
  handsFreeStopLeadMs: 60_000,
  captureReadyWaitMs: 3000,
  lateFinalGraceMs: 15_000,
  insertionTimeoutMs: 15_000,
  insertionExtensionMs: 5000,
  insertionExtensions: 3,
  modifierSettleMs: 200,
  reconnectRetryMs: 5000,
};
export type RecorderTimings = typeof RECORDER_TIMINGS;

/** How long processing may take for d seconds of audio in a work mode. */
export function computeProcessingTimeoutMs(durationSec: number, mode: WorkMode): number {
  const d = Number.isFinite(durationSec) && durationSec > 0 ? durationSec : 0;
  let t = 15_000 + Math.min(30_000, Math.ceil(d * 500));
  if (mode !== 'server') t = Math.max(t, 30_000);
  if (mode === 'cloud_api') t = Math.min(Math.max(t, 30_000 + Math.ceil(d * 500)), 90_000);
  if (mode === 'local') t = Math.min(Math.max(t, 15_000 + Math.ceil(d * 400)), 180_000);
  return t;
}
