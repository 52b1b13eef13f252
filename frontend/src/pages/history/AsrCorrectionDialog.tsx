// "Fix transcription": the user types what was really said, sees the
// changes against the raw transcription, and sends the recording with both
// texts to the companion server; a sent correction can be withdrawn.

import { Loader2, Pause, Play, RotateCcw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { audioFileExists, getSetting, setSetting } from '../../bridge';
import { ModalDialog } from '../../components/ModalDialog';
import { PlaybackBar, useRecordingPlayer } from '../../components/RecordingPlayer';
import { errorText } from '../../errors/errorCodes';
import {
  CONSENT_VERSION,
  correctionDiff,
  correctionMessageKey,
  normaliseText,
  submitAsrCorrection,
  withdrawAsrCorrection,
  WITHDRAW_DAYS,
} from '../../history/corrections';
import type { HistoryRecord } from '../../history/historyView';
import { useTranslate } from '../../i18n/useTranslate';

export function CorrectionDiffView({ raw, corrected }: { raw: string; corrected: string }) {
  const t = useTranslate();
  const { segments, changes } = correctionDiff(raw, corrected);
  return (
    <div className="diff-view" data-testid="diff-view">
      <div className="row small muted">
        <span className="grow">{t('asrCorrection.diffLabel')}</span>
        <span data-testid="diff-count">{changes > 0 ? t('asrCorrection.diffCount', { count: changes }) : t('asrCorrection.diffNone')}</span>
      </div>
      <div className="diff-body">
        {segments.length === 0
          ? t('asrCorrection.diffEmpty')
          : segments.map((s, i) =>
              s.kind === 'deleted' ? <del key={i}>{s.text}</del> : s.kind === 'inserted' ? <ins key={i}>{s.text}</ins> : <span key={i}>{s.text}</span>,
            )}
      </div>
    </div>
  );
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const positive = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export interface AsrCorrectionDialogProps {
  record: HistoryRecord;
  onPatch(patch: Record<string, unknown>): Promise<void>;
  onClose(): void;
}

export function AsrCorrectionDialog({ record, onPatch, onClose }: AsrCorrectionDialogProps) {
  const t = useTranslate();
  const asrText = str(record.asrText);
  const audioPath = str(record.audioFilePath);
  const [text, setText] = useState(str(record.asrCorrectedText) || asrText);
  const [audio, setAudio] = useState<'checking' | 'ok' | 'missing'>('checking');
  const [consentNeeded, setConsentNeeded] = useState(true);
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submittedId = str(record.asrCorrectionId);
  const submitted = submittedId !== '';
  const player = useRecordingPlayer(audioPath, positive(record.audioDurationSec) || positive(record.durationSec));
  const field = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    let live = true;
    (audioPath ? audioFileExists(audioPath).catch(() => false) : Promise.resolve(false)).then((exists) => live && setAudio(exists ? 'ok' : 'missing'));
    getSetting<unknown>('asrCorrectionConsentVersion', '')
      .catch(() => '')
      .then((v) => live && setConsentNeeded(v !== CONSENT_VERSION));
    return () => {
      live = false;
    };
  }, [audioPath]);

  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(200, el.scrollHeight)}px`;
  }, [text]);

  const changed = normaliseText(text) !== normaliseText(asrText);
  const canSubmit = !submitted && audio === 'ok' && changed && !busy && (!consentNeeded || ticked);

  const submit = async () => {
    if (!canSubmit) return;
    setError('');
    setBusy(true);
    try {
      if (consentNeeded) {
        await setSetting('asrCorrectionConsentVersion', CONSENT_VERSION);
        setConsentNeeded(false);
      }
      const answer = await submitAsrCorrection(record, text);
      if (!answer.ok) {
        setError(t(correctionMessageKey(answer.code), { status: answer.status }));
        return;
      }
      await onPatch({ asrCorrectionId: answer.id, asrCorrectionSubmittedAt: Date.now(), asrCorrectedText: normaliseText(text) });
    } catch (e) {
      setError(t('writeFailed.save', { message: errorText(e) }));
    } finally {
      setBusy(false);
    }
  };

  const withdraw = async () => {
    if (busy) return;
    setError('');
    setBusy(true);
    try {
      if (!(await withdrawAsrCorrection(submittedId))) {
        setError(t('asrCorrection.errorNetwork'));
        return;
      }
      await onPatch({ asrCorrectionId: null, asrCorrectionSubmittedAt: null, asrCorrectedText: null });
    } catch (e) {
      setError(t('writeFailed.save', { message: errorText(e) }));
    } finally {
      setBusy(false);
    }
  };

  const consentText = t('asrCorrection.consent', { days: WITHDRAW_DAYS });
  return (
    <ModalDialog title={t('asrCorrection.title')} onClose={onClose} width="correction" testId="correction-dialog">
      <div className="card-body">
        {audio === 'missing' ? (
          <p className="message warning" data-testid="correction-audio-missing">
            {t('asrCorrection.audioMissing')}
          </p>
        ) : (
          <div className="row">
            <button type="button" className="icon-button" disabled={player.loading || audio !== 'ok'} aria-label={player.playing ? t('record.pause') : t('record.play')} onClick={player.toggle}>
              {player.loading ? <Loader2 size={15} className="spin" /> : player.playing ? <Pause size={15} /> : <Play size={15} />}
            </button>
            <div className="grow">{player.ready && <PlaybackBar player={player} />}</div>
          </div>
        )}
        <CorrectionDiffView raw={asrText} corrected={text} />
        <div className="row">
          <label className="field-label grow" htmlFor={`fix-${record.id}`}>
            {t('asrCorrection.correctedLabel')}
          </label>
          <button type="button" className="button small-button" disabled={!changed || submitted || busy} onClick={() => setText(asrText)}>
            <RotateCcw size={13} /> {t('asrCorrection.reset')}
          </button>
        </div>
        <textarea
          id={`fix-${record.id}`}
          ref={field}
          data-autofocus
          className="text-area"
          data-testid="correction-text"
          disabled={submitted || busy}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <p className="small muted">{t('asrCorrection.correctedHint')}</p>
        {!submitted &&
          (consentNeeded ? (
            <label className="row small consent">
              <input type="checkbox" checked={ticked} data-testid="consent" onChange={(e) => setTicked(e.target.checked)} />
              <span className="grow">{consentText}</span>
            </label>
          ) : (
            <p className="small muted">{consentText}</p>
          ))}
        {error && (
          <p className="field-error" role="alert" data-testid="correction-error">
            {error}
          </p>
        )}
        <div className="modal-buttons">
          {submitted ? (
            <>
              <span className="grow small muted" data-testid="correction-submitted">
                {t('asrCorrection.submittedWithId', { id: submittedId })}
              </span>
              <button type="button" className="button" disabled={busy} onClick={() => void withdraw()}>
                {busy && <Loader2 size={14} className="spin" />} {t('asrCorrection.withdraw')}
              </button>
              <button type="button" className="button primary" onClick={onClose}>
                {t('common.close')}
              </button>
            </>
          ) : (
            <>
              <button type="button" className="button" disabled={busy} onClick={onClose}>
                {t('common.cancel')}
              </button>
              <button type="button" className="button primary" disabled={!canSubmit} onClick={() => void submit()}>
                {t('asrCorrection.submit')}
              </button>
            </>
          )}
        </div>
      </div>
    </ModalDialog>
  );
}
