// One dictation in the history list: its text (highlighted, editable), the
// row actions and the details with the player, the download and the two
// actions on the saved recording.

import { Check, Copy, Download, Loader2, Pause, Pencil, Play, RotateCcw, SpellCheck, Star, Trash2, ChevronDown, ChevronUp, VolumeX, FolderOpen } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { audioFileExists, copyText, invoke, saveRecordingToDownloads } from '../../bridge';
import { PlaybackBar, useRecordingPlayer } from '../../components/RecordingPlayer';
import { emptyRecordHeadingKey, errorText, failureReasonText } from '../../errors/errorCodes';
import {
  displayText,
  downloadFileName,
  editPatch,
  editRows,
  highlightPieces,
  isEmptyRecord,
  paragraphs,
  providerDisplayName,
  recognitionTimes,
  timeOfDay,
  voiceLengthSec,
  workModeLabelKey,
  type HistoryRecord,
} from '../../history/historyView';
import { retranscribeRecord } from '../../history/retranscribe';
import { useTranslate } from '../../i18n/useTranslate';
import { AsrCorrectionDialog } from './AsrCorrectionDialog';
import { useOpenFolder } from '../useOpenFolder';

export interface RowActions {
  /** Stores a patch; rejects when the store refuses, and the row shows it. */
  patch(id: string, patch: Record<string, unknown>): Promise<void>;
  star(record: HistoryRecord): Promise<void>;
  remove(record: HistoryRecord): Promise<void>;
  reload(): void;
}

function Highlighted({ text, keyword }: { text: string; keyword: string }) {
  return (
    <>
      {highlightPieces(text, keyword).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

type Download = { state: 'idle' } | { state: 'busy' } | { state: 'ok'; path: string } | { state: 'fail'; text: string };

export function HistoryRecordRow({ record, keyword, actions }: { record: HistoryRecord; keyword: string; actions: RowActions }) {
  const t = useTranslate();
  const folder = useOpenFolder();
  const [expanded, setExpanded] = useState(false);
  const [editing, setEditing] = useState(false);
  const [buffer, setBuffer] = useState('');
  const [copied, setCopied] = useState(false);
  const [download, setDownload] = useState<Download>({ state: 'idle' });
  const [rerunning, setRerunning] = useState(false);
  const [rerunError, setRerunError] = useState('');
  const [rowError, setRowError] = useState('');
  const [correcting, setCorrecting] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const editState = useRef({ editing: false, buffer: '', record });
  editState.current = { editing, buffer, record };

  const audioPath = typeof record.audioFilePath === 'string' ? record.audioFilePath : '';
  const player = useRecordingPlayer(audioPath, voiceLengthSec(record));
  const empty = isEmptyRecord(record);
  const shown = displayText(record);

  const later = (ms: number, fn: () => void) => timers.current.push(setTimeout(fn, ms));
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const save = async () => {
    const { buffer: text, record: current } = editState.current;
    setEditing(false);
    const patch = editPatch(current, text, Date.now());
    if (!patch) return;
    try {
      await actions.patch(current.id, patch);
      setRowError('');
    } catch (error) {
      // The editor opens again with what was typed, so nothing is lost.
      setBuffer(text);
      setEditing(true);
      setRowError(t('writeFailed.save', { message: errorText(error) }));
    }
  };
  // Leaving the page (or the row leaving the list) saves an open edit.
  useEffect(
    () => () => {
      if (editState.current.editing) void save();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const copy = () => {
    if (empty) return;
    void copyText(shown).then(
      () => {
        setCopied(true);
        later(1500, () => setCopied(false));
      },
      () => undefined,
    );
  };

  const startEdit = () => {
    setBuffer(shown);
    setEditing(true);
    setExpanded(true);
  };

  const star = async () => {
    try {
      await actions.star(record);
      setRowError('');
    } catch (error) {
      setRowError(t('writeFailed.save', { message: errorText(error) }));
    }
  };

  const remove = async () => {
    try {
      await actions.remove(record);
    } catch (error) {
      setRowError(t('writeFailed.delete', { message: errorText(error) }));
    }
  };

  const saveAudio = async () => {
    if (download.state === 'busy') return;
    setDownload({ state: 'busy' });
    try {
      if (!(await audioFileExists(audioPath))) {
        setDownload({ state: 'fail', text: t('record.audioMissing') });
        later(3000, () => setDownload({ state: 'idle' }));
        return;
      }
      const path = await saveRecordingToDownloads(audioPath, downloadFileName(record.timestamp));
      setDownload({ state: 'ok', path: String(path) });
      later(5000, () => setDownload({ state: 'idle' }));
    } catch (error) {
      setDownload({ state: 'fail', text: errorText(error) });
      later(3000, () => setDownload({ state: 'idle' }));
    }
  };

  const rerun = async () => {
    if (rerunning) return;
    setRerunning(true);
    setRerunError('');
    try {
      const patch = await retranscribeRecord(record);
      if (patch) {
        await actions.patch(record.id, patch);
        actions.reload();
      }
    } catch (error) {
      setRerunError(t('record.reprocessFailed', { reason: errorText(error) }));
    } finally {
      setRerunning(false);
    }
  };

  const asrText = typeof record.asrText === 'string' ? record.asrText : '';
  const workMode = typeof record.workMode === 'string' ? record.workMode : '';
  const asrProvider = typeof record.asrProvider === 'string' ? record.asrProvider : '';
  const aiProvider = typeof record.aiProvider === 'string' ? record.aiProvider : '';
  const times = recognitionTimes(record);
  const canCorrect = workMode === 'server' && asrText !== '' && !empty && audioPath !== '';
  const corrected = typeof record.asrCorrectionId === 'string' && record.asrCorrectionId !== '';
  const failure = empty ? failureReasonText({ failReasonCode: record.failReasonCode, failReason: record.failReason }) : '';

  return (
    <div className={expanded ? 'history-row expanded' : 'history-row'} data-testid="history-row" data-id={record.id}>
      <span className="history-time">{timeOfDay(record.timestamp)}</span>
      <div className="history-main">
        {editing ? (
          <div>
            <textarea
              className="text-area"
              autoFocus
              rows={editRows(buffer)}
              value={buffer}
              data-testid="history-edit"
              onChange={(e) => setBuffer(e.target.value)}
              onBlur={() => void save()}
              onKeyDown={(e) => {
                if (e.key === 'Escape') {
                  e.preventDefault();
                  e.stopPropagation();
                  editState.current.editing = false;
                  setEditing(false);
                } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                  e.preventDefault();
                  e.currentTarget.blur();
                }
              }}
            />
            <p className="small muted">{t('record.editHint')}</p>
          </div>
        ) : empty ? (
          <p className="history-text empty">
            <VolumeX size={14} /> <em data-testid="empty-heading">{t(emptyRecordHeadingKey({ failReasonCode: record.failReasonCode }))}</em>
          </p>
        ) : (
          <div
            className="history-text"
            data-testid="history-text"
            onClick={() => {
              if (!window.getSelection()?.toString()) copy();
            }}
          >
            {paragraphs(shown).map((para, i) => (
              <p key={i}>
                <Highlighted text={para} keyword={keyword} />
                {i === paragraphs(shown).length - 1 && typeof record.manualEditedAt === 'number' && (
                  <span className="edited-mark" title={t('record.edited')}>
                    <Pencil size={11} />
                  </span>
                )}
              </p>
            ))}
          </div>
        )}
        {rowError && (
          <p className="field-error" role="alert" data-testid="row-error">
            {rowError}
          </p>
        )}
        {expanded && (
          <div className="history-details" data-testid="history-details">
            {failure && (
              <p className="small">
                {t('record.reasonLabel')}
                <span className="pre-line">{failure}</span>
              </p>
            )}
            {!empty && asrText && (
              <p className="small muted">
                {t('record.asrLabel')}<Highlighted text={asrText} keyword={keyword} />
              </p>
            )}
            <p className="small muted history-meta">
              {workMode && <span className="tag">{t(workModeLabelKey(workMode))}</span>}
              {asrProvider && <span>ASR: {providerDisplayName(asrProvider)}</span>}
              {aiProvider && aiProvider !== 'server' && times.llm > 0 && (
                <span>
                  AI: {aiProvider}
                  {typeof record.aiModel === 'string' && record.aiModel ? ` (${record.aiModel})` : ''}
                </span>
              )}
              <span>·</span>
              <span>{t('record.voiceLength', { sec: voiceLengthSec(record).toFixed(1) })}</span>
              <span>·</span>
              <span>{t('record.recognizeTime', times)}</span>
            </p>
            <div className="row">
              {!empty && !editing && (
                <button type="button" className="icon-button" title={t('record.editText')} aria-label={t('record.editText')} onClick={startEdit}>
                  <Pencil size={15} />
                </button>
              )}
              {audioPath && (
                <>
                  <button
                    type="button"
                    className="icon-button"
                    data-testid="play"
                    title={player.playing ? t('record.pause') : t('record.play')}
                    aria-label={player.playing ? t('record.pause') : t('record.play')}
                    onClick={player.toggle}
                  >
                    {player.loading ? <Loader2 size={15} className="spin" /> : player.playing ? <Pause size={15} /> : <Play size={15} />}
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    title={t('record.downloadAudio')}
                    aria-label={t('record.downloadAudio')}
                    disabled={download.state === 'busy'}
                    onClick={() => void saveAudio()}
                  >
                    {download.state === 'busy' ? <Loader2 size={15} className="spin" /> : <Download size={15} />}
                  </button>
                </>
              )}
              {canCorrect && (
                <button
                  type="button"
                  className={corrected ? 'button small-button green' : 'button small-button'}
                  data-testid="fix-transcription"
                  onClick={() => setCorrecting(true)}
                >
                  <SpellCheck size={14} /> {corrected ? t('asrCorrection.entrySubmitted') : t('asrCorrection.entry')}
                </button>
              )}
              {audioPath && (
                <button type="button" className="button small-button" data-testid="transcribe-again" disabled={rerunning} onClick={() => void rerun()}>
                  {rerunning ? <Loader2 size={14} className="spin" /> : <RotateCcw size={14} />} {t('record.reprocess')}
                </button>
              )}
            </div>
            {download.state === 'ok' && (
              <p className="small success-text" data-testid="download-line">
                {t('record.savedTo', { path: download.path })}{' '}
                <button type="button" className="link-button" onClick={() => folder.open(() => invoke('reveal_file_in_folder', { filePath: download.path }))}>
                  <FolderOpen size={12} /> {t('record.openFolder')}
                </button>
              </p>
            )}
            {download.state === 'fail' && (
              <p className="small field-error" data-testid="download-line">
                {t('record.downloadFailed', { path: download.text })}
              </p>
            )}
            {download.state === 'ok' && folder.failure && (
              <p className="small field-error" role="alert" data-testid="open-folder-failure">
                {folder.failure}
              </p>
            )}
            {rerunError && (
              <p className="small field-error" role="alert" data-testid="rerun-error">
                {rerunError}
              </p>
            )}
            {player.ready && <PlaybackBar player={player} />}
          </div>
        )}
      </div>
      <div className="history-actions">
        {!empty && (
          <button type="button" className="icon-button" title={copied ? t('record.copied') : t('record.copy')} aria-label={t('record.copy')} onClick={copy}>
            {copied ? <Check size={15} /> : <Copy size={15} />}
          </button>
        )}
        <button
          type="button"
          className={record.favorite === true ? 'icon-button starred' : 'icon-button'}
          data-testid="star"
          title={record.favorite === true ? t('record.unfavorite') : t('record.favorite')}
          aria-label={record.favorite === true ? t('record.unfavorite') : t('record.favorite')}
          onClick={() => void star()}
        >
          <Star size={15} fill={record.favorite === true ? 'currentColor' : 'none'} />
        </button>
        <button
          type="button"
          className="icon-button"
          data-testid="expand"
          title={expanded ? t('record.collapse') : t('record.expand')}
          aria-label={expanded ? t('record.collapse') : t('record.expand')}
          onClick={() => setExpanded(!expanded)}
        >
          {expanded ? <ChevronUp size={15} /> : <ChevronDown size={15} />}
        </button>
        <button type="button" className="icon-button" data-testid="delete" title={t('record.deleteRecord')} aria-label={t('record.deleteRecord')} onClick={() => void remove()}>
          <Trash2 size={15} />
        </button>
      </div>
      {correcting && <AsrCorrectionDialog record={record} onPatch={(p) => actions.patch(record.id, p)} onClose={() => setCorrecting(false)} />}
    </div>
  );
}
