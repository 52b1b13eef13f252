// The microphone card: the device choice and a five-second level test that
// says whether the microphone is silent, quiet or good.

import { useEffect, useRef, useState } from 'react';
import { getSetting, setSetting } from '../../bridge';
import { useStoredValue } from '../../components/useStoredSetting';
import { useTranslate } from '../../i18n/useTranslate';
import { getRecorder } from '../../recorder';
import { displayLabel, listMicrophones, normaliseSelectedMicId, planForRun, type MicrophonePlan, type WebDevice } from '../../recorder/microphones';
import { micErrorKey, micLevel, micOptions, micTestDevice, sampleRms, type MicLevel } from '../../shell/generalSettings';

export const MIC_TEST_MS = 5000;
const SAMPLE_EVERY_MS = 500;

const refreshRecorder = () => getRecorder()?.refreshRuntimeSettings().catch(() => undefined);

function drawMeter(canvas: HTMLCanvasElement, samples: Float32Array) {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  const bars = 20;
  const step = Math.floor(samples.length / bars) || 1;
  ctx.fillStyle = getComputedStyle(canvas).color;
  for (let i = 0; i < bars; i++) {
    let peak = 0;
    for (let j = i * step; j < (i + 1) * step && j < samples.length; j++) peak = Math.max(peak, Math.abs(samples[j]));
    const h = Math.max(2, Math.min(height, peak * height * 4));
    ctx.fillRect(i * (width / bars) + 1, (height - h) / 2, width / bars - 2, h);
  }
}

export function MicrophoneCard() {
  const t = useTranslate();
  const [devices, setDevices] = useState<WebDevice[]>([]);
  const [plan, setPlan] = useState<MicrophonePlan | null>(null);
  const [testing, setTesting] = useState(false);
  const [level, setLevel] = useState<MicLevel | null>(null);
  const [failure, setFailure] = useState('');
  const canvas = useRef<HTMLCanvasElement>(null);
  const stopTest = useRef<() => void>(() => {});

  // Set once the user picks, so the read's clean-up of an old stored id never overwrites the pick.
  const picked = useRef(false);
  const mic = useStoredValue<string>('selectedMic', {
    load: async () => {
      const stored = await getSetting<unknown>('selectedMic', '').catch(() => '');
      const normalised = normaliseSelectedMicId(stored);
      if (normalised !== stored && !picked.current) {
        await setSetting('selectedMic', normalised).catch(() => undefined);
        void refreshRecorder();
      }
      return normalised;
    },
    save: (id) => setSetting('selectedMic', id),
    after: refreshRecorder,
  });
  const selected = mic.value;
  const saveError = mic.error;

  useEffect(() => {
    let live = true;
    void listMicrophones()
      .catch(() => [] as WebDevice[])
      .then((list) => live && setDevices(list));
    return () => {
      live = false;
      stopTest.current();
    };
  }, []);

  useEffect(() => {
    if (selected === null) return;
    let live = true;
    planForRun(selected, devices)
      .then((p) => live && setPlan(p))
      .catch(() => live && setPlan(null));
    return () => {
      live = false;
    };
  }, [selected, devices]);

  const choose = (id: string) => {
    picked.current = true;
    return mic.set(id);
  };

  const test = async () => {
    if (testing || selected === null) return;
    setFailure('');
    setLevel(null);
    setTesting(true);
    const deviceId = micTestDevice(selected, plan);
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: deviceId ? { deviceId: { exact: deviceId } } : true });
    } catch (error) {
      setFailure(t(micErrorKey(error)));
      setTesting(false);
      return;
    }
    const context = new AudioContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 256;
    analyser.smoothingTimeConstant = 0.7;
    context.createMediaStreamSource(stream).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    let highest = 0;
    let heard = false;
    let frame = 0;
    const draw = () => {
      analyser.getFloatTimeDomainData(samples);
      if (canvas.current) drawMeter(canvas.current, samples);
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    const sampler = setInterval(() => {
      analyser.getFloatTimeDomainData(samples);
      const { rms, nonZero } = sampleRms(samples);
      heard ||= nonZero;
      highest = Math.max(highest, rms);
      setLevel(micLevel(heard, highest));
    }, SAMPLE_EVERY_MS);
    const finish = () => {
      clearInterval(sampler);
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      stream.getTracks().forEach((track) => track.stop());
      void context.close().catch(() => undefined);
      stopTest.current = () => {};
    };
    const timer = setTimeout(() => {
      finish();
      setTesting(false);
      setLevel(null);
    }, MIC_TEST_MS);
    stopTest.current = finish;
  };

  const systemDefault = devices.find((d) => d.deviceId === 'default' && d.label !== '');
  const options = micOptions(devices, selected ?? '', systemDefault ? displayLabel(systemDefault.label) : '');
  const avoided = (selected ?? '') === '' && plan?.reason === 'virtual_avoided';
  return (
    <section className="card" data-testid="microphone-card">
      <h2 className="card-title">{t('mic.title')}</h2>
      <div className="card-body">
        <div className="row">
          <label className="field-label" htmlFor="mic-select">
            {t('mic.select')}
          </label>
          <select
            id="mic-select"
            className="select-input grow"
            data-testid="mic-select"
            value={selected ?? ''}
            disabled={selected === null}
            onChange={(e) => void choose(e.target.value)}
          >
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
          <button type="button" className="button" data-testid="mic-test" disabled={testing} onClick={() => void test()}>
            {testing ? t('mic.testing') : t('mic.test')}
          </button>
        </div>
        {avoided && (
          <p className="small muted">{t('mic.virtualDefaultNote', { virtual: plan?.avoidedName ?? '', device: plan?.chosenName ?? '' })}</p>
        )}
        {testing && (
          <div className="row mic-meter">
            <canvas ref={canvas} width={160} height={40} className="mic-canvas" />
            {level && (
              <div className={`mic-level ${level}`} data-testid="mic-level" data-level={level}>
                <strong>{t(`mic.level.${level}`)}</strong>
                <span className="small">{t(`mic.level.${level}Desc`)}</span>
              </div>
            )}
          </div>
        )}
        {!testing && failure && (
          <p className="field-error" role="alert" data-testid="mic-failure">
            {failure}
          </p>
        )}
        {saveError && (
          <p className="field-error" role="alert">
            {saveError}
          </p>
        )}
      </div>
    </section>
  );
}
