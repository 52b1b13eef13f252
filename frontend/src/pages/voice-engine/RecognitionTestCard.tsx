// The recognition test: the built-in clip through the stored settings of the
// current work mode, with its text and timing, or why it failed.

import { Loader2, Pause, Play } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { getSetting } from '../../bridge';
import { isDefaultAddress, runRecognitionTest, testClipBase64, type TestResult } from '../../recorder/engineChecks';
import { getBackendBaseUrl } from '../../config/runtimeConfig';
import { classifyProviderError, classifyServerError } from '../../errors/errorCodes';
import { asSentence } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import type { WorkMode } from '../../recorder/types';
import { hasUnsavedChanges, subscribeUnsavedChanges } from '../../shell/unsavedChanges';

const MODE_KEYS: Record<WorkMode, string> = { local: 'asrTest.modeLocal', cloud_api: 'asrTest.modeCloudApi', server: 'asrTest.modeServer' };

export function RecognitionTestCard({ mode }: { mode: WorkMode }) {
  const t = useTranslate();
  const unsaved = useSyncExternalStore(subscribeUnsavedChanges, hasUnsavedChanges);
  const [running, setRunning] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [result, setResult] = useState<TestResult | null>(null);
  const [failure, setFailure] = useState<{ message: string; detail: string } | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);

  useEffect(() => {
    setResult(null);
    setFailure(null);
  }, [mode]);
  useEffect(() => () => audio.current?.pause(), []);

  const togglePlay = async () => {
    const a = audio.current;
    if (playing && a) {
      a.pause();
      a.currentTime = 0;
      setPlaying(false);
      return;
    }
    try {
      if (!a) {
        const el = new Audio(`data:audio/wav;base64,${await testClipBase64()}`);
        el.addEventListener('ended', () => setPlaying(false));
        audio.current = el;
      }
      await audio.current?.play();
      setPlaying(true);
    } catch {
      setPlaying(false);
    }
  };

  const run = async () => {
    if (running || unsaved) return;
    setRunning(true);
    setFailure(null);
    setResult(null);
    try {
      setResult(await runRecognitionTest(mode, (key, fallback) => getSetting<string>(key, fallback).catch(() => fallback)));
    } catch (error) {
      const c = mode === 'server' ? classifyServerError(error, !isDefaultAddress(getBackendBaseUrl())) : classifyProviderError(error);
      setFailure({ message: c.message, detail: c.detail });
    } finally {
      setRunning(false);
    }
  };

  return (
    <section className="card" data-testid="recognition-test">
      <div className="card-head">
        <div>
          <h2 className="card-title">{t('asrTest.title')}</h2>
          <p className="small muted">{t('asrTest.desc')}</p>
        </div>
        <div className="row">
          <button type="button" className="button" onClick={() => void togglePlay()}>
            {playing ? <Pause size={14} /> : <Play size={14} />} {playing ? t('asrTest.pause') : t('asrTest.play')}
          </button>
          <button type="button" className="button primary" data-testid="run-test" disabled={running || unsaved} onClick={() => void run()}>
            {running && <Loader2 size={14} className="spin" />} {running ? t('asrTest.testing') : t('asrTest.start')}
          </button>
        </div>
      </div>
      {unsaved && (
        <p className="small amber-text" data-testid="test-unsaved">
          {t('asrTest.unsavedWarning')}
        </p>
      )}
      {result && (
        <div className="test-result" data-testid="test-result">
          <div className="row small muted">
            <span className="tag">{t(MODE_KEYS[result.mode])}</span>
            <span>{result.model}</span>
            <span>{t('asrTest.audioLen', { sec: result.audioDurationSec.toFixed(1) })}</span>
            <span>{t('asrTest.elapsed', { ms: result.asrMs })}</span>
          </div>
          <p className="test-text">{result.text || t('asrTest.noResult')}</p>
          {result.mode === 'server' && (
            <p className="small muted" data-testid="test-language-note">
              {t('desktopTexts.serverLanguageNote')}
            </p>
          )}
        </div>
      )}
      {failure && (
        <div className="notice error" role="alert" data-testid="test-failure">
          <p>{t('asrTest.failed', { message: failure.message })}</p>
          {failure.detail && <>{' '}<p className="small notice-detail">{asSentence(failure.detail)}</p></>}
          <button type="button" className="button small-button" onClick={() => void run()}>
            {t('common.retry')}
          </button>
        </div>
      )}
    </section>
  );
}
