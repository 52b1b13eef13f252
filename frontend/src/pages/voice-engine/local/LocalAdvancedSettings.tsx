// The "Advanced" cards of work mode "local": recognition language, compute
// backend with the GPU choice, keeping the model loaded, and where the
// models are stored.

import { FolderOpen, Loader2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import {
  chooseFolder,
  getModelsDir,
  getSetting,
  ggufAsrDiagnostics,
  openModelsFolder,
  setLocalModelIdleUnload,
  setModelsDir,
} from '../../../bridge';
import { useOpenFolder } from '../../useOpenFolder';
import { ModalDialog } from '../../../components/ModalDialog';
import { useStoredSetting } from '../../../components/useStoredSetting';
import { errorText } from '../../../errors/errorCodes';
import { useTranslate } from '../../../i18n/useTranslate';
import { deviceName, MODELS_DIR_CHANGED } from './LocalModelCard';
import { preloadChosenModel } from '../../../config/speechCatalogue';
import { cleanDeviceName } from '../../../diagnostics/status';
import { gpuChoiceShown, type Device } from './modelCardLogic';

function Segmented<T extends string | number>({
  options,
  value,
  disabled,
  onChange,
  testId,
}: {
  options: readonly { value: T; label: string }[];
  value: T | null;
  disabled?: boolean;
  onChange(v: T): void;
  testId: string;
}) {
  return (
    <div className="segmented" role="radiogroup" data-testid={testId}>
      {options.map((o) => (
        <button
          key={String(o.value)}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={o.value === value ? 'active' : ''}
          disabled={disabled}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

const oneOf =
  <T,>(allowed: readonly T[], fallback: T) =>
  (v: unknown): T =>
    allowed.includes(v as T) ? (v as T) : fallback;
const readText = (v: unknown) => (typeof v === 'string' ? v : '');

function WriteError({ text }: { text: string }) {
  return text ? (
    <p className="field-error" role="alert">
      {text}
    </p>
  ) : null;
}

function LanguageCard() {
  const t = useTranslate();
  const language = useStoredSetting('localAsr.language', 'auto', oneOf(['auto', 'zh', 'en'], 'auto'));
  return (
    <section className="card" data-testid="local-language-card">
      <h2 className="card-title">{t('local.languageTitle')}</h2>
      <p className="small muted">{t('local.languageNote')}</p>
      <Segmented
        testId="local-language"
        value={language.value}
        onChange={(v) => void language.set(v)}
        options={[
          { value: 'auto', label: t('common.auto') },
          { value: 'zh', label: t('local.lang.zh') },
          { value: 'en', label: t('local.lang.en') },
        ]}
      />
      <WriteError text={language.error} />
    </section>
  );
}

interface Diagnostics {
  devices: (Device & { id: string; is_gpu: boolean })[];
  current_backend: string | null;
  current_device: string | null;
  loading_model: string | null;
}

function BackendCard() {
  const t = useTranslate();
  const acceleratorSetting = useStoredSetting('localAsr.accelerator', 'auto', oneOf(['auto', 'gpu', 'cpu'], 'auto'));
  const gpuDeviceSetting = useStoredSetting('localAsr.gpuDevice', '', readText);
  const accelerator = acceleratorSetting.value;
  const gpuDevice = gpuDeviceSetting.value ?? '';
  const [diag, setDiag] = useState<Diagnostics | null | 'error'>(null);
  const [switching, setSwitching] = useState(false);

  const readDiagnostics = async () => {
    try {
      setDiag((await ggufAsrDiagnostics()) as Diagnostics);
    } catch {
      setDiag('error');
    }
  };
  useEffect(() => {
    void readDiagnostics();
  }, []);

  const change = async (key: 'localAsr.accelerator' | 'localAsr.gpuDevice', value: string) => {
    if (switching) return;
    setSwitching(true);
    const nextAccelerator = key === 'localAsr.accelerator' ? value : (accelerator ?? 'auto');
    const nextDevice = key === 'localAsr.gpuDevice' ? value : gpuDevice;
    const stored = await (key === 'localAsr.accelerator' ? acceleratorSetting : gpuDeviceSetting).set(value);
    if (!stored) {
      setSwitching(false);
      return;
    }
    const modelId = await getSetting<string>('localAsr.modelId', 'sensevoice-small-gguf').catch(() => 'sensevoice-small-gguf');
    await preloadChosenModel(modelId, nextAccelerator, nextDevice);
    await readDiagnostics();
    setSwitching(false);
  };

  const ready = diag !== null && diag !== 'error' ? diag : null;
  const gpus = ready?.devices.filter((d) => d.is_gpu) ?? [];
  const showChoice = gpuChoiceShown(gpus.length, accelerator ?? 'auto');
  let pill = t('local.backendChecking');
  let tone = '';
  if (diag === 'error') pill = t('local.backendCheckFailed');
  else if (ready && gpus.length > 0) {
    pill = t('local.backendGpuReady');
    tone = 'green';
  } else if (ready) pill = t('local.backendCpuOnly');
  let line = '';
  if (ready && gpus.length > 0) {
    line = gpus.map((d) => deviceName(d, t)).join(t('common.listSeparator'));
    if (ready.loading_model) line += t('local.backendLoadingModel');
    else if (showChoice && ready.current_device) line += t('local.backendCurrentDevice', { device: cleanDeviceName(ready.current_device) });
    else if (ready.current_backend) line += t('local.backendCurrent', { backend: ready.current_backend.toUpperCase() });
  }
  const hint =
    diag === null
      ? t('local.backendHintLoading')
      : diag === 'error'
        ? t('local.backendHintError')
        : gpus.length > 0
          ? t('local.backendHintGpu')
          : t('local.backendHintCpu');
  return (
    <section className="card" data-testid="local-backend-card">
      <div className="card-head">
        <h2 className="card-title">{t('local.backendTitle')}</h2>
        <span className={`badge ${tone}`} data-testid="backend-pill">
          {pill}
        </span>
      </div>
      <Segmented
        testId="local-backend"
        value={accelerator}
        disabled={switching}
        onChange={(v) => void change('localAsr.accelerator', v)}
        options={[
          { value: 'auto', label: t('common.auto') },
          { value: 'gpu', label: 'GPU' },
          { value: 'cpu', label: 'CPU' },
        ]}
      />
      {line && <p className="small muted">{line}</p>}
      <p className="small muted">{hint}</p>
      {showChoice && (
        <label className="small">
          {t('local.gpuDeviceTitle')}{' '}
          <select value={gpuDevice} disabled={switching} onChange={(e) => void change('localAsr.gpuDevice', e.target.value)}>
            <option value="">{t('local.gpuDeviceAuto')}</option>
            {gpus.map((d) => (
              <option key={d.id} value={d.id}>
                {deviceName(d, t)}
              </option>
            ))}
          </select>
          <span className="muted"> {t('local.gpuDeviceHint')}</span>
        </label>
      )}
      <WriteError text={acceleratorSetting.error || gpuDeviceSetting.error} />
    </section>
  );
}

const UNLOAD = [0, 10, 30, 60] as const;

function KeepLoadedCard() {
  const t = useTranslate();
  const setting = useStoredSetting<number>('localAsr.unloadIdleMinutes', 0, (v) => (typeof v === 'number' ? v : 0));
  const minutes = setting.value;
  const choose = (v: number) => {
    void setting.set(v).then((stored) => stored && setLocalModelIdleUnload(v).catch(() => undefined));
  };
  const labels: Record<number, string> = { 0: t('local.unload.never'), 10: t('local.unload.10m'), 30: t('local.unload.30m'), 60: t('local.unload.1h') };
  const duration = minutes === 60 ? t('local.unload.1h') : t('local.minutes', { count: minutes ?? 0 });
  return (
    <section className="card" data-testid="local-unload-card">
      <h2 className="card-title">{t('local.unloadTitle')}</h2>
      <p className="small muted">{t('local.unloadDesc')}</p>
      <Segmented testId="local-unload" value={minutes} onChange={choose} options={UNLOAD.map((v) => ({ value: v, label: labels[v] }))} />
      {minutes !== null && (
        <p className="small muted" data-testid="unload-now">
          {minutes === 0 ? t('local.unloadNever') : t('local.unloadAfter', { duration })}
        </p>
      )}
      <WriteError text={setting.error} />
    </section>
  );
}

function ModelStorageCard() {
  const t = useTranslate();
  const folder = useOpenFolder();
  const [info, setInfo] = useState<{ current: string; default_dir: string; is_custom: boolean } | null>(null);
  const [target, setTarget] = useState<{ dir: string | null } | null>(null);
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState('');
  const read = () =>
    getModelsDir()
      .then(setInfo)
      .catch(() => undefined);
  useEffect(() => {
    void read();
  }, []);

  const pick = async () => {
    setError('');
    try {
      const picked = await chooseFolder(t('local.pickDirTitle'), info?.current);
      const dir = Array.isArray(picked) ? picked[0] : picked;
      if (!dir || dir === info?.current) return;
      setTarget({ dir });
    } catch (e) {
      setError(errorText(e));
    }
  };
  const confirm = async () => {
    if (!target) return;
    setMoving(true);
    try {
      await setModelsDir(target.dir, true);
      setTarget(null);
      await read();
      window.dispatchEvent(new Event(MODELS_DIR_CHANGED));
    } catch (e) {
      setTarget(null);
      setError(errorText(e));
    } finally {
      setMoving(false);
    }
  };
  return (
    <section className="card" data-testid="model-storage-card">
      <h2 className="card-title">{t('local.storageTitle')}</h2>
      <p className="small muted">{t('local.storageHelp')}</p>
      <div className="row">
        <code className="small storage-path" data-testid="models-dir">
          {info?.current ?? t('common.loading')}
        </code>
        {info?.is_custom && <span className="badge">{t('local.storageCustom')}</span>}
        <button type="button" className="button" aria-label={t('local.openDirAria')} onClick={() => folder.open(openModelsFolder)}>
          <FolderOpen size={14} />
        </button>
      </div>
      {folder.failure && <p className="small field-error" role="alert" data-testid="open-folder-failure">{folder.failure}</p>}
      <div className="row">
        <button type="button" className="button" disabled={moving} onClick={() => void pick()} data-testid="change-models-dir">
          {t('local.changeLocation')}
        </button>
        {info?.is_custom && (
          <button type="button" className="button" disabled={moving} onClick={() => setTarget({ dir: null })}>
            {t('local.restoreDefault')}
          </button>
        )}
      </div>
      {error && (
        <div className="notice error" role="alert" data-testid="models-dir-error">
          <p>{t('local.dirOpFailed')}</p>{' '}
          <p className="small notice-detail">{error}</p>
        </div>
      )}
      {target && (
        <ModalDialog
          title={target.dir === null ? t('local.restoreDefaultTitle') : t('local.changeLocationTitle')}
          onClose={() => setTarget(null)}
          locked={moving}
          width="sm"
          testId="models-dir-confirm"
        >
          <p className="small">{t('local.newLocation', { dir: target.dir ?? info?.default_dir ?? t('local.defaultDir') })}</p>
          <p className="small muted">{t('local.migrateNote')}</p>
          <div className="row dialog-actions">
            <button type="button" className="button" disabled={moving} onClick={() => setTarget(null)}>
              {t('common.cancel')}
            </button>
            <button type="button" className="button primary" disabled={moving} onClick={() => void confirm()} data-testid="confirm-models-dir">
              {moving && <Loader2 size={14} className="spin" />} {moving ? t('common.processing') : t('common.confirm')}
            </button>
          </div>
        </ModalDialog>
      )}
    </section>
  );
}

export function LocalAdvancedSettings() {
  const t = useTranslate();
  return (
    <details className="local-advanced" data-testid="local-advanced">
      <summary data-testid="local-advanced-toggle">
        <span className="section-title">{t('voiceEngine.advanced')}</span>
        <span className="small muted">{t('voiceEngine.advancedDesc')}</span>
      </summary>
      <div className="local-advanced-cards">
        <LanguageCard />
        <BackendCard />
        <KeepLoadedCard />
        <ModelStorageCard />
      </div>
    </details>
  );
}
