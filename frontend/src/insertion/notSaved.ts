// The words of the notice for dictations the store could not keep. A record
// can be refused long after its paste (a restore holds the store, a busy
// database gives up after its wait), when the user may already have spoken
// again: the notice then names an earlier dictation, so the user knows whose
// words to keep, and never says "this" of a dictation that was saved.

import type { NotSaved } from './historyWriter';

/** What of each finished dictation the store could not keep, by run id; a refused record outweighs a lost recording. */
export type Losses = ReadonlyMap<number, NotSaved>;

export type NotSavedText =
  | 'overlay.toastNotSavedInHistory'
  | 'overlay.toastRecordingNotSaved'
  | 'overlay.toastEarlierNotSavedInHistory'
  | 'overlay.toastEarlierRecordingNotSaved'
  | 'overlay.toastNotSavedThisAndEarlier';

const worse = (a: NotSaved | undefined, b: NotSaved | undefined): NotSaved | undefined =>
  a === 'record' || b === 'record' ? 'record' : (a ?? b);

/**
 * The dictionary key of the notice, or null when nothing was lost. The
 * dictation of `latestRunId` (the last one the user started) is "this" one;
 * every other is earlier. A lost text is told before a lost recording.
 */
export function notSavedText(losses: Losses, latestRunId: number): NotSavedText | null {
  let earlier: NotSaved | undefined;
  for (const [runId, what] of losses) if (runId !== latestRunId) earlier = worse(earlier, what);
  const own = losses.get(latestRunId);
  if (own === 'record') return earlier === 'record' ? 'overlay.toastNotSavedThisAndEarlier' : 'overlay.toastNotSavedInHistory';
  if (earlier === 'record') return 'overlay.toastEarlierNotSavedInHistory';
  if (own === 'recording') return 'overlay.toastRecordingNotSaved';
  if (earlier === 'recording') return 'overlay.toastEarlierRecordingNotSaved';
  return null;
}

/** Notes a loss of `runId`, keeping the worse one when the run already lost something. */
export function noteLoss(losses: Map<number, NotSaved>, runId: number, what: NotSaved): void {
  losses.set(runId, worse(losses.get(runId), what) ?? what);
}
