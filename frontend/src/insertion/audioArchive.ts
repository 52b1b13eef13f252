// Saves each run's recording as a WAV while the run is still processing, so
// the history record can point at it. Entries are kept by run id (at most 8);
// an entry whose save is still running is never evicted, and one dropped
// without being taken has its file removed when its save lands, so no WAV
// is left behind without a record.

import { deleteAudioFile, historyUpdate, savePcmAsWavRaw } from '../bridge/commands';
import { emit } from '../bridge/core';
import { joinChunks } from '../bridge/framing';
import { getSetting } from '../bridge/settings';
import { addRuntimeEvent } from '../debug/debugLog';
import { newRecordId } from './recordId';

export const ARCHIVE_LIMIT = 8;
export const ARCHIVE_TAKE_WAIT_MS = 30_000;
const SAMPLE_RATE = 16_000;

interface ArchiveEntry {
  runId: number;
  recordId: string;
  promise: Promise<string | null>;
  settled: boolean;
  discarded: boolean;
  /** The save was wanted and failed: the run has no recording. */
  failed: boolean;
}

export type ArchiveArtifact = { recordId: string; audioFilePath?: string; pendingLate?: true; saveFailed?: true };

export async function saveRecordingAudio(recordId: string, chunks: Uint8Array[], sampleRate = SAMPLE_RATE): Promise<string | null> {
  const bytes = joinChunks(chunks);
  if (bytes.byteLength === 0) return null;
  const durationSec = bytes.byteLength / (sampleRate * 2);
  if (durationSec > 600)
    console.warn('[audio] saveRecordingAudio: unusually long audio', { totalLen: bytes.byteLength, durationSec, sampleRate, chunkCount: chunks.length });
  const path = await savePcmAsWavRaw(recordId, bytes, sampleRate);
  return typeof path === 'string' && path !== '' ? path : null;
}

const deleteQuietly = (path: string | null) => (path ? deleteAudioFile(path).then(() => undefined, () => undefined) : undefined);

export class AudioArchive {
  private readonly archives = new Map<number, ArchiveEntry>();

  constructor(
    private readonly onLateAttached: (runId: number) => void = () => undefined,
    private readonly takeWaitMs = ARCHIVE_TAKE_WAIT_MS,
  ) {}

  has(runId: number): boolean {
    return this.archives.has(runId);
  }

  begin(runId: number, chunks: Uint8Array[]): string {
    const recordId = newRecordId();
    const copy = [...chunks];
    const entry: ArchiveEntry = { runId, recordId, promise: Promise.resolve(null), settled: false, discarded: false, failed: false };
    entry.promise = (async () => {
      if (copy.length === 0) return null;
      const [history, retention] = await Promise.all([
        getSetting('historyEnabled', true).catch(() => true),
        getSetting('audioRetentionEnabled', true).catch(() => true),
      ]);
      if (!history || !retention) return null;
      try {
        const path = await saveRecordingAudio(recordId, copy);
        addRuntimeEvent('info', 'recorder', 'Recording audio archived', { runId, recordId, saved: path !== null, chunks: copy.length });
        return path;
      } catch (error) {
        addRuntimeEvent('warn', 'recorder', 'Failed to archive recording audio', { runId, recordId, error: String(error) });
        entry.failed = true;
        return null;
      }
    })().then((path) => {
      entry.settled = true;
      if (entry.discarded) void deleteQuietly(path);
      return path;
    });
    this.archives.set(runId, entry);
    this.evict();
    return recordId;
  }

  ensure(runId: number, chunks: Uint8Array[]): void {
    if (!this.archives.has(runId)) this.begin(runId, chunks);
  }

  /** Takes the run's entry, waiting for its save at most 30 s. */
  async take(runId: number): Promise<ArchiveArtifact | null> {
    const entry = this.archives.get(runId);
    if (!entry) return null;
    this.archives.delete(runId);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = Symbol('timeout');
    const outcome = await Promise.race([
      entry.promise,
      new Promise<typeof timedOut>((resolve) => (timer = setTimeout(() => resolve(timedOut), this.takeWaitMs))),
    ]);
    clearTimeout(timer);
    if (outcome !== timedOut) {
      if (outcome) return { recordId: entry.recordId, audioFilePath: outcome };
      return entry.failed ? { recordId: entry.recordId, saveFailed: true } : { recordId: entry.recordId };
    }
    addRuntimeEvent('warn', 'recorder', 'Audio archive did not finish in time; writing history without the audio path', {
      runId, recordId: entry.recordId, waitedMs: this.takeWaitMs,
    });
    void entry.promise.then(async (path) => {
      if (!path) return;
      try {
        await historyUpdate(entry.recordId, { audioFilePath: path });
        void emit('history-updated').catch(() => undefined);
        addRuntimeEvent('info', 'recorder', 'Attached late audio archive to its history record', { recordId: entry.recordId });
        this.onLateAttached(runId);
      } catch (error) {
        addRuntimeEvent('warn', 'recorder', 'Failed to attach late audio archive', { recordId: entry.recordId, error: String(error) });
      }
    });
    return { recordId: entry.recordId, pendingLate: true };
  }

  discard(runId: number): void {
    const entry = this.archives.get(runId);
    if (!entry || entry.discarded) return;
    this.drop(entry);
  }

  private drop(entry: ArchiveEntry): void {
    entry.discarded = true;
    this.archives.delete(entry.runId);
    if (entry.settled) void entry.promise.then(deleteQuietly);
  }

  private evict(): void {
    for (const entry of [...this.archives.values()]) {
      if (this.archives.size <= ARCHIVE_LIMIT) return;
      if (entry.settled) this.drop(entry);
    }
  }
}
