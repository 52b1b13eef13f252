import { X } from 'lucide-react';
import { useEffect, useState, type KeyboardEvent } from 'react';
import { openUrl } from '../../bridge';
import { feedbackStatusUrl, feedbackTextError, FEEDBACK_MAX_CHARS, newestRecord, sendFeedback, transcriptPreview } from '../../diagnostics/feedback';
import { useTranslate } from '../../i18n/useTranslate';

type Outcome = { sent: true } | { error: string } | null;

/** A short note to the author, optionally with the newest dictation. */
export function FeedbackForm() {
  const t = useTranslate();
  const [preview, setPreview] = useState<ReturnType<typeof transcriptPreview>>(null);
  const [includeTranscript, setIncludeTranscript] = useState(true);
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);

  useEffect(() => {
    let live = true;
    newestRecord()
      .then((record) => live && setPreview(transcriptPreview(record)))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  const withTranscript = includeTranscript && preview !== null;
  const send = async () => {
    if (sending) return;
    const invalid = feedbackTextError(draft);
    if (invalid) return setOutcome({ error: t(invalid) });
    setSending(true);
    const result = await sendFeedback(draft, withTranscript);
    setSending(false);
    if (result.ok) {
      setDraft('');
      setOutcome({ sent: true });
    } else {
      setOutcome({ error: t(result.errorKey, result.params) });
    }
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    void send();
  };
  const statusUrl = feedbackStatusUrl();

  return (
    <section className="card feedback-form" data-testid="feedback-form">
      <h2 className="card-title">{t('feedback.title')}</h2>
      {withTranscript && (
        <div className="feedback-transcript" data-testid="feedback-transcript">
          <div className="muted small">{t('feedback.lastTranscript')}</div>
          {'text' in preview ? (
            <p>{preview.text}</p>
          ) : (
            <p data-testid="feedback-transcript-empty">
              <em>{t(preview.headingKey)}</em>
              {preview.reason !== '' && (
                <span className="small muted feedback-reason">
                  {t('record.reasonLabel')}
                  {preview.reason}
                </span>
              )}
            </p>
          )}
          <button type="button" className="icon-button" title={t('feedback.removeTranscript')} aria-label={t('feedback.removeTranscript')} onClick={() => setIncludeTranscript(false)}>
            <X size={14} />
          </button>
        </div>
      )}
      <textarea
        className="feedback-text"
        value={draft}
        maxLength={FEEDBACK_MAX_CHARS}
        placeholder={t('feedback.placeholder')}
        onChange={(event) => {
          setDraft(event.target.value);
          setOutcome(null);
        }}
        onKeyDown={onKeyDown}
      />
      {outcome && 'error' in outcome && (
        <p className="field-error" role="alert" data-testid="feedback-error">
          {outcome.error}
        </p>
      )}
      {outcome && 'sent' in outcome && (
        <p className="success-text" data-testid="feedback-sent">
          {t('feedback.sent')} {t('feedback.sentAfter')}{' '}
          <a href={statusUrl} onClick={(event) => {
            event.preventDefault();
            void openUrl(statusUrl).catch((e) => console.warn('[feedback] could not open', statusUrl, e));
          }}>
            {statusUrl}
          </a>{' '}
          {t('feedback.sentLinkSuffix')}
        </p>
      )}
      <div className="feedback-actions">
        <button type="button" className="button primary" disabled={sending || feedbackTextError(draft) === 'feedback.tooShort'} onClick={() => void send()} data-testid="feedback-send">
          {sending ? t('feedback.sending') : t('feedback.send')}
        </button>
      </div>
    </section>
  );
}
