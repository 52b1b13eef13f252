// One history record per dictation, including failed ones whose recording
// was kept, and the way to take a record back when the user cancels.

import { deleteAudioFile, historyAdd, historyDelete } from '../bridge/commands';
import { emit } from '../bridge/core';
import { getSetting } from '../bridge/settings';
import { addRuntimeEvent } from '../debug/debugLog';
import { translate } from '../i18n';
import type { AudioArchive } from './audioArchive';
import { historyModelName, type WorkMode } from '../config/speechCatalogue';
import type { FinalResult } from './finalResult';
import { newRecordId } from './recordId';

export interface HistoryArtifact {
  runId: number;
  recordId: string;
  audioFilePath?: string;
}

export type HistoryMetadata = Record<string, string | undefined>;

export interface FinalRun {
  runId: number;
  result: FinalResult;
  textToPaste: string;
  hasText: boolean;
  audioDurationSec: number;
  wallTimeSec: number;
  mode: () => WorkMode;
  isRunCurrent: () => boolean;
  metadata: () => HistoryMetadata;
}

export interface FailedRun {
  runId: number;
  audioDurationSec: number;
  wallTimeSec: number;
  asrMs?: number;
  asrDurationSec?: number;
  failReason: string;
  failReasonCode: string;
  historyMeta: HistoryMetadata;
  aiSource?: string;
  aiStatus?: string;
}

export type Recovery = 'history' | 'unknown' | 'none';

/** What of a dictation the store could not keep: its record (and so its recording), or its recording alone. */
export type NotSaved = 'record' | 'recording';

const CANCELED_RUNS_LIMIT = 64;
const CANCELED_RUNS_KEEP = 32;

/** The stored record leaves unset fields out. */
function compact(record: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined));
}

const lastSegment = (label: string) => label.slice(label.lastIndexOf('/') + 1);

export async function buildProviderMetadata(mode: WorkMode, result: FinalResult): Promise<Record<string, string | undefined>> {
  const out: Record<string, string | undefined> = { aiSource: result.aiSource, aiStatus: result.aiStatus };
  const read = (key: string, fallback: unknown = '') => getSetting<unknown>(key, fallback).then((v) => (typeof v === 'string' ? v : ''), () => '');
  const orUndefined = (v: string | undefined) => (v ? v : undefined);
  if (mode === 'server') {
    out.asrProvider = lastSegment(result.asrModel || result.asrEngine || 'server');
    if (result.aiSource === 'custom') {
      out.aiProvider = result.aiProvider;
      out.aiModel = result.aiModel;
    } else if (result.aiSource !== 'none') out.aiProvider = 'server';
  } else if (mode === 'cloud_api') {
    const provider = await read('cloudAsr.provider');
    out.asrProvider = provider ? historyModelName(provider, await read('cloudAsr.model')) : 'cloud';
    out.aiProvider = orUndefined(result.aiProvider || (await read('cloudAi.provider')));
    out.aiModel = orUndefined(result.aiModel || (await read('cloudAi.model')));
  } else if (mode === 'local') {
    out.asrProvider = (await read('localAsr.modelId', 'sensevoice-small-gguf')) || 'local';
    const aiOn = await getSetting<boolean>('aiEnabled', false).catch(() => false);
    out.aiProvider = orUndefined(result.aiProvider || (aiOn ? await read('cloudAi.provider') : ''));
    out.aiModel = orUndefined(result.aiModel || (aiOn ? await read('cloudAi.model') : ''));
  }
  return out;
}

/** What writeFinalRun answers: `stored` settles once the native store has committed the record (or refused it). */
export interface FinalRunWrite {
  aborted: boolean;
  artifact: HistoryArtifact | null;
  stored: Promise<void>;
}

export class HistoryWriter {
  private pending: HistoryArtifact | null = null;
  private readonly canceledRuns = new Set<number>();
  private readonly writes = new Set<Promise<void>>();

  constructor(
    private readonly archive: AudioArchive,
    /** Tells the user; the debug log alone is read by no one. */
    private readonly onNotSaved: (what: NotSaved, runId: number) => void = () => undefined,
  ) {}

  getPending(): HistoryArtifact | null {
    return this.pending;
  }

  clearPending(): void {
    this.pending = null;
  }

  clearPendingFor(runId: number): void {
    if (this.pending?.runId === runId) this.pending = null;
  }

  markRunCanceled(runId: number): void {
    if (runId === 0) return;
    this.canceledRuns.add(runId);
    if (this.canceledRuns.size > CANCELED_RUNS_LIMIT)
      for (const id of [...this.canceledRuns].slice(0, this.canceledRuns.size - CANCELED_RUNS_KEEP)) this.canceledRuns.delete(id);
  }

  isRunCanceled(runId: number): boolean {
    return runId === 0 || this.canceledRuns.has(runId);
  }

  /** Whether a record handed to the store has not been committed yet. */
  writesPending(): boolean {
    return this.writes.size > 0;
  }

  /**
   * Hands the record to the store without waiting for it: the store may be
   * held by a restore for many seconds, and the paste must not wait on that.
   * `history-updated` goes out only once the store has answered.
   */
  async writeFinalRun(run: FinalRun): Promise<FinalRunWrite> {
    const stored = Promise.resolve();
    const enabled = await getSetting('historyEnabled', true).catch(() => true);
    if (!run.isRunCurrent()) return { aborted: true, artifact: null, stored };
    if (!enabled) return { aborted: false, artifact: null, stored };
    let artifact: HistoryArtifact | null = null;
    try {
      const taken = await this.archive.take(run.runId);
      artifact = { runId: run.runId, recordId: taken?.recordId ?? newRecordId(), audioFilePath: taken?.audioFilePath };
      if (this.isRunCanceled(run.runId)) return { ...(await this.abort(artifact)), stored };
      const providerMeta = await buildProviderMetadata(run.mode(), run.result);
      const asrHadText = run.result.asrText.trim() !== '';
      const failure = run.hasText
        ? {}
        : asrHadText
          ? { failReasonCode: 'empty_after_processing', failReason: translate('recorder.emptyAfterProcessing') }
          : { failReasonCode: 'no_transcript', failReason: translate('recorder.noTranscript') };
      this.pending = artifact;
      const record = compact({
        id: artifact.recordId,
        timestamp: Date.now(),
        asrText: run.result.asrText,
        llmText: run.textToPaste,
        asrMs: run.result.asrMs || 0,
        llmMs: run.result.llmMs || 0,
        durationSec: run.wallTimeSec,
        audioDurationSec: run.audioDurationSec > 0 ? run.audioDurationSec : undefined,
        asrDurationSec: run.result.durationSec > 0 ? run.result.durationSec : undefined,
        charCount: run.hasText ? run.textToPaste.length : 0,
        isEmpty: !run.hasText,
        ...failure,
        audioFilePath: artifact.audioFilePath,
        ...run.metadata(),
        ...providerMeta,
      });
      return { aborted: false, artifact, stored: this.store(run.runId, artifact, record, Boolean(taken?.saveFailed)) };
    } catch (error) {
      if (artifact) await this.discard(artifact);
      addRuntimeEvent('warn', 'history', 'Failed to write history entry', { error: String(error), runId: run.runId });
      this.onNotSaved('record', run.runId);
      return { aborted: false, artifact, stored };
    }
  }

  private store(runId: number, artifact: HistoryArtifact, record: Record<string, unknown>, recordingLost: boolean): Promise<void> {
    const write = historyAdd(record).then(
      async () => {
        if (this.isRunCanceled(runId)) return void (await this.discard(artifact));
        void emit('history-updated').catch(() => undefined);
        if (recordingLost) this.onNotSaved('recording', runId);
      },
      async (error: unknown) => {
        await this.discard(artifact);
        addRuntimeEvent('warn', 'history', 'Failed to write history entry', { error: String(error), runId });
        if (!this.isRunCanceled(runId)) this.onNotSaved('record', runId);
      },
    );
    this.writes.add(write);
    void write.finally(() => this.writes.delete(write));
    return write;
  }

  private async abort(artifact: HistoryArtifact) {
    await this.discard(artifact);
    return { aborted: true, artifact };
  }

  async writeFailedRun(failure: FailedRun): Promise<Recovery> {
    const enabled = await getSetting('historyEnabled', true).catch(() => true);
    if (!enabled) return 'none';
    const taken = await this.archive.take(failure.runId);
    if (!taken) return 'none';
    const artifact: HistoryArtifact = { runId: failure.runId, recordId: taken.recordId, audioFilePath: taken.audioFilePath };
    if (this.isRunCanceled(failure.runId)) {
      await this.discard(artifact);
      return 'none';
    }
    try {
      this.pending = artifact;
      await historyAdd(compact({
        ...failure.historyMeta,
        id: artifact.recordId,
        timestamp: Date.now(),
        asrText: '',
        llmText: '',
        asrMs: failure.asrMs ?? 0,
        llmMs: 0,
        durationSec: failure.wallTimeSec,
        audioDurationSec: failure.audioDurationSec > 0 ? failure.audioDurationSec : undefined,
        asrDurationSec: failure.asrDurationSec && failure.asrDurationSec > 0 ? failure.asrDurationSec : undefined,
        charCount: 0,
        isEmpty: true,
        failReason: failure.failReason,
        failReasonCode: failure.failReasonCode,
        aiSource: failure.aiSource,
        aiStatus: failure.aiStatus,
        audioFilePath: artifact.audioFilePath,
      }));
      if (this.isRunCanceled(failure.runId)) {
        await this.discard(artifact);
        return 'none';
      }
      void emit('history-updated').catch(() => undefined);
      addRuntimeEvent('info', 'history', 'Saved recording to history without text', {
        runId: failure.runId, recordId: artifact.recordId, audioSaved: Boolean(artifact.audioFilePath),
        audioSec: failure.audioDurationSec, failReasonCode: failure.failReasonCode,
      });
      return artifact.audioFilePath ? 'history' : taken.pendingLate ? 'unknown' : 'none';
    } catch (error) {
      await this.discard(artifact);
      addRuntimeEvent('warn', 'history', 'Failed to save recording to history', {
        runId: failure.runId, error: String(error), failReasonCode: failure.failReasonCode,
      });
      return 'none';
    }
  }

  async discard(artifact: HistoryArtifact): Promise<void> {
    if (artifact.audioFilePath) await deleteAudioFile(artifact.audioFilePath).catch(() => undefined);
    try {
      await historyDelete(artifact.recordId);
      void emit('history-updated').catch(() => undefined);
    } catch {
      // the record may never have been written
    }
  }
}
