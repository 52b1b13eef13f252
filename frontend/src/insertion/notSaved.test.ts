import { describe, expect, it } from 'vitest';
import type { NotSaved } from './historyWriter';
import { noteLoss, notSavedText } from './notSaved';

describe('the words of the not-saved notice', () => {
  // The latest dictation is run 3.
  it.each<[string, Array<[number, NotSaved]>, string | null]>([
    ['nothing lost', [], null],
    ['this record', [[3, 'record']], 'overlay.toastNotSavedInHistory'],
    ['this recording', [[3, 'recording']], 'overlay.toastRecordingNotSaved'],
    ['an earlier record', [[2, 'record']], 'overlay.toastEarlierNotSavedInHistory'],
    ['an earlier recording', [[1, 'recording']], 'overlay.toastEarlierRecordingNotSaved'],
    ['this record and an earlier one', [[2, 'record'], [3, 'record']], 'overlay.toastNotSavedThisAndEarlier'],
    ['this record beside an earlier recording', [[1, 'recording'], [3, 'record']], 'overlay.toastNotSavedInHistory'],
    ['an earlier record beside this recording', [[2, 'record'], [3, 'recording']], 'overlay.toastEarlierNotSavedInHistory'],
    ['an earlier record among earlier recordings', [[1, 'recording'], [2, 'record']], 'overlay.toastEarlierNotSavedInHistory'],
  ])('%s', (_case, lost, key) => {
    const losses = new Map<number, NotSaved>();
    for (const [runId, what] of lost) noteLoss(losses, runId, what);
    expect(notSavedText(losses, 3)).toBe(key);
  });

  it('a run whose recording and then record were lost counts as its record lost, in either order', () => {
    for (const order of [['recording', 'record'], ['record', 'recording']] as NotSaved[][]) {
      const losses = new Map<number, NotSaved>();
      for (const what of order) noteLoss(losses, 3, what);
      expect(notSavedText(losses, 3)).toBe('overlay.toastNotSavedInHistory');
    }
  });
});
