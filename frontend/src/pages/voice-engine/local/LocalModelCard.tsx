// The local model card: the built-in catalogue with download, progress,
// selection and deletion, the download source, and the manual download
// guide. Downloads run in the native layer; the card only follows their
// `model-download-progress` events and the command's answer.

import { Check, Copy, FolderOpen, Loader2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import {
  copyText,
  deleteModel,
  downloadModel,
  getSetting,
  ggufAsrDiagnostics,
  listAvailableModels,
  listDownloadedModels,
  openModelFolder,
  openModelsFolder,
  subscribe,
} from '../../../bridge';
import { useOpenFolder } from '../../useOpenFolder';
import { ModalDialog } from '../../../components/ModalDialog';
import { useStoredSetting } from '../../../components/useStoredSetting';
import { classifyDownloadError, errorText } from '../../../errors/errorCodes';
import { getLanguage } from '../../../i18n';
import { useTranslate } from '../../../i18n/useTranslate';
import { getRecorder } from '../../../recorder';
import { getLocalModelLoadFailure, localModelLoadFailureText, preloadChosenModel, refreshModeStatus, subscribeLocalModelLoad } from '../../../config/speechCatalogue';
import { cleanDeviceName } from '../../../diagnostics/status';
import {
  failedPayload,
  formatBytes,
  formatMemory,
  isDownloaded,
  modelTexts,
  offeredSources,
  otherSource,
  progressLine,
  shownSource,
  sourceLabel,
  visibleEntries,
  type CatalogEntry,
  type Device,
  type DownloadedModel,
  type DownloadProgress,
} from './modelCardLogic';

export const MODELS_DIR_CHANGED = 'vokra:models-dir-changed';

type Catalog = { state: 'loading' } | { state: 'error'; text: string } | { state: 'ready'; entries: CatalogEntry[] };

/** A device's cleaned name, with its video memory when known. */
export function deviceName(d: Device, t: ReturnType<typeof useTranslate>): string {
  const name = cleanDeviceName(d.name);
  return d.memory_mb > 0 ? `${name}${t('local.vram', { gb: Math.round(d.memory_mb / 1024) })}` : name;
}

async function afterModelChange(modelId: string) {
  await refreshModeStatus().catch(() => undefined);
  const accelerator = await getSetting<string>('localAsr.accelerator', 'auto').catch(() => 'auto');
  const gpuDevice = await getSetting<string>('localAsr.gpuDevice', '').catch(() => '');
  await preloadChosenModel(modelId, accelerator, gpuDevice);
}

const DEFAULT_MODEL = 'sensevoice-small-gguf';

export function LocalModelCard() {
  const t = useTranslate();
  const folder = useOpenFolder();
  const [catalog, setCatalog] = useState<Catalog>({ state: 'loading' });
  const [downloaded, setDownloaded] = useState<DownloadedModel[]>([]);
  const [gpus, setGpus] = useState<string | null>(null);
  const modelSetting = useStoredSetting('localAsr.modelId', DEFAULT_MODEL, (v) => (typeof v === 'string' && v ? v : DEFAULT_MODEL));
  const selected = modelSetting.value;
  // Until the stored source is read, the one start-up stores for this language.
  const languageSource = getLanguage() === 'en' ? 'HuggingFace' : 'HuggingFace Mirror';
  const sourceSetting = useStoredSetting('localAsr.downloadSource', languageSource, (v) => (typeof v === 'string' && v ? v : languageSource));
  const source = sourceSetting.value ?? languageSource;
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const [running, setRunning] = useState<Set<string>>(new Set());
  const [loadingModel, setLoadingModel] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [loadedEntries, setLoadedEntries] = useState<CatalogEntry[] | null>(null);
  const [deleting, setDeleting] = useState<CatalogEntry | null>(null);
  const [guideOpen, setGuideOpen] = useState(false);
  const loadingRef = useRef<string | null>(null);

  const rereadDownloaded = useCallback(async () => {
    const list = await listDownloadedModels().catch(() => null);
    if (Array.isArray(list)) setDownloaded(list as DownloadedModel[]);
  }, []);

  const load = useCallback(async () => {
    setCatalog({ state: 'loading' });
    try {
      const [entries, have] = await Promise.all([listAvailableModels(), listDownloadedModels()]);
      setCatalog({ state: 'ready', entries: entries as CatalogEntry[] });
      setDownloaded(have as DownloadedModel[]);
      return entries as CatalogEntry[];
    } catch (error) {
      setCatalog({ state: 'error', text: errorText(error) });
      return [];
    }
  }, []);

  useEffect(() => {
    let live = true;
    void (async () => {
      const entries = await load();
      const diag = (await ggufAsrDiagnostics().catch(() => null)) as { devices?: Device[] } | null;
      if (live && diag?.devices) {
        const names = diag.devices.filter((d) => d.kind !== 'cpu').map((d) => deviceName(d, t));
        setGpus(names.length > 0 ? names.join(t('common.listSeparator')) : '');
      }
      if (live) setLoadedEntries(entries);
    })();
    const off = subscribe<DownloadProgress>('model-download-progress', (p) => {
      setProgress((all) => ({ ...all, [p.model_id]: p }));
      if (p.status === 'completed' || p.status === 'failed') void rereadDownloaded();
    });
    const onDirChanged = () => void rereadDownloaded();
    window.addEventListener(MODELS_DIR_CHANGED, onDirChanged);
    return () => {
      live = false;
      off();
      window.removeEventListener(MODELS_DIR_CHANGED, onDirChanged);
    };
    // The card loads once per showing; the texts follow the language.
  }, []);

  // Once both are known, a chosen model among the further ones opens that list.
  useEffect(() => {
    if (!loadedEntries || selected === null) return;
    const chosen = loadedEntries.find((e) => e.id === selected);
    if (chosen && !chosen.featured) setExpanded(true);
    setLoadedEntries(null);
  }, [loadedEntries, selected]);

  const entries = catalog.state === 'ready' ? catalog.entries : [];
  const offered = offeredSources(entries);
  const current = shownSource(source, offered);

  const chooseSource = (s: string) => {
    void sourceSetting.set(s);
  };

  const setRunningFor = (id: string, on: boolean) =>
    setRunning((all) => {
      const next = new Set(all);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const download = async (id: string, from: string) => {
    setRunningFor(id, true);
    try {
      await downloadModel(id, from);
      await modelSetting.set(id);
      await rereadDownloaded();
      await afterModelChange(id);
      await getRecorder()?.reconnectProvider().catch(() => undefined);
    } catch (error) {
      setProgress((all) => ({ ...all, [id]: failedPayload(id, errorText(error)) }));
    } finally {
      setRunningFor(id, false);
    }
  };

  const retryWith = (id: string, other: string) => {
    chooseSource(other);
    setProgress((all) => {
      const next = { ...all };
      delete next[id];
      return next;
    });
    void download(id, other);
  };

  const select = async (id: string) => {
    if (loadingRef.current) return;
    loadingRef.current = id;
    setLoadingModel(id);
    await modelSetting.set(id);
    await afterModelChange(id);
    loadingRef.current = null;
    setLoadingModel(null);
    await getRecorder()?.reconnectProvider().catch(() => undefined);
  };

  const confirmDelete = async (entry: CatalogEntry) => {
    setDeleting(null);
    try {
      await deleteModel(entry.id);
      await rereadDownloaded();
      setProgress((all) => {
        const next = { ...all };
        delete next[entry.id];
        return next;
      });
      await refreshModeStatus().catch(() => undefined);
      await getRecorder()?.reconnectProvider().catch(() => undefined);
    } catch {
      // The list stays as it was.
    }
  };

  const selectedEntry = entries.find((e) => e.id === selected);
  const loadFailure = localModelLoadFailureText(useSyncExternalStore(subscribeLocalModelLoad, getLocalModelLoadFailure), selected ?? '');
  const { shown, hiddenCount } = visibleEntries(entries, expanded);
  const loadingEntry = entries.find((e) => e.id === loadingModel);

  return (
    <section className="card local-model-card" data-testid="local-model-card">
      <div className="card-head">
        <h2 className="card-title">{t('local.modelTitle')}</h2>
        <button
          type="button"
          className="button"
          title={t('local.openModelDir')}
          aria-label={t('local.openModelDir')}
          data-testid="open-models-folder"
          onClick={() => folder.open(openModelsFolder)}
        >
          <FolderOpen size={14} />
        </button>
      </div>
      {folder.failure && <p className="small field-error" role="alert" data-testid="open-folder-failure">{folder.failure}</p>}
      {selectedEntry && isDownloaded(selectedEntry.id, downloaded) && (
        <p className="small" data-testid="current-model">
          {t('local.currentModel', { name: modelTexts(selectedEntry, t).name })}
        </p>
      )}
      {loadFailure && loadingModel === null && (
        <p className="small field-error" role="alert" data-testid="model-load-failure">
          {loadFailure}
        </p>
      )}
      {catalog.state === 'ready' && selected && !isDownloaded(selected, downloaded) && (
        <div className="notice warning" role="status" data-testid="model-not-downloaded">
          <p>{t('local.notDownloadedWarning')}</p>
        </div>
      )}
      {(modelSetting.error || sourceSetting.error) && (
        <p className="field-error" role="alert">
          {modelSetting.error || sourceSetting.error}
        </p>
      )}
      {gpus !== null && <p className="small muted">{gpus ? t('local.gpuDetected', { gpu: gpus }) : t('local.noGpu')}</p>}
      {offered.length > 0 && (
        <div className="row">
          <span className="small">{t('local.downloadSource')}</span>
          <div className="segmented" role="radiogroup" aria-label={t('local.downloadSourceAria')} data-testid="download-source">
            {offered.map((s) => (
              <button key={s} type="button" role="radio" aria-checked={s === current} className={s === current ? 'active' : ''} onClick={() => chooseSource(s)}>
                {sourceLabel(s, t)}
              </button>
            ))}
          </div>
        </div>
      )}
      {catalog.state === 'loading' && <p className="small muted">{t('local.loadingCatalog')}</p>}
      {catalog.state === 'error' && (
        <div className="notice error" role="alert" data-testid="catalog-error">
          <p>{t('local.catalogError')}</p>{' '}
          <p className="small notice-detail">{catalog.text}</p>
          <button type="button" className="button small-button" onClick={() => void load()}>
            {t('local.reload')}
          </button>
        </div>
      )}
      {catalog.state === 'ready' && entries.length === 0 && (
        <div className="notice warning" role="status">
          <p>{t('local.catalogEmpty')}</p>
        </div>
      )}
      <ul className="model-list">
        {shown.map((e) => {
          const texts = modelTexts(e, t);
          const have = isDownloaded(e.id, downloaded);
          const p = progress[e.id];
          const busy = running.has(e.id);
          const failure = p?.status === 'failed' && p.error ? classifyDownloadError(p.error) : null;
          const other = otherSource(current, offered);
          return (
            <li key={e.id} className={e.id === selected ? 'model-row selected' : 'model-row'} data-testid={`model-${e.id}`}>
              <div className="model-row-head">
                <strong>{texts.name}</strong>
                {e.recommended && <span className="badge green">{t('local.recommended')}</span>}
                {have && (
                  <span className="badge" data-testid="model-downloaded">
                    {t('local.downloaded')}
                  </span>
                )}
                <div className="row model-actions">
                  {have ? (
                    <>
                      {/* Shown as selected at once, the model keeps its button, as "Loading…", until it has loaded. */}
                      {/* A chosen model the engine could not load keeps it too, to try again. */}
                      {(e.id !== selected || loadingModel === e.id || loadFailure !== '') && (
                        <button type="button" className="button primary" disabled={loadingModel !== null} onClick={() => void select(e.id)} data-testid="model-select">
                          {loadingModel === e.id ? t('local.preloading') : t('local.select')}
                        </button>
                      )}
                      <button type="button" className="button danger" onClick={() => setDeleting(e)} data-testid="model-delete">
                        {t('common.delete')}
                      </button>
                    </>
                  ) : (
                    <button type="button" className="button primary" disabled={busy} onClick={() => void download(e.id, current)} data-testid="model-download">
                      {busy && <Loader2 size={14} className="spin" />} {busy ? t('local.downloading') : t('local.download')}
                    </button>
                  )}
                </div>
              </div>
              <p className="small muted">{texts.description}</p>
              <p className="small muted model-facts">
                <span>
                  {t('local.speed')} <meter min={0} max={10} value={e.speed} />
                </span>{' '}
                <span>
                  {t('local.accuracy')} <meter min={0} max={10} value={e.accuracy} />
                </span>
                {e.total_size_bytes > 0 && <span> {formatBytes(e.total_size_bytes)}</span>}
                {e.memory_mb > 0 && <span> · {t('local.memoryUsage', { size: formatMemory(e.memory_mb) })}</span>}
                {texts.languages && <span> · {texts.languages}</span>}
              </p>
              {p && p.status !== 'failed' && p.status !== 'completed' && (
                <div data-testid="model-progress">
                  <div className="progress-bar thin" aria-label={t('local.downloadingAria', { name: texts.name })}>
                    <div style={{ width: `${Math.min(100, p.percent)}%` }} />
                  </div>
                  <p className="small muted" data-testid="model-progress-line">
                    {progressLine(p, t)}
                  </p>
                </div>
              )}
              {p?.status === 'completed' && (
                <p className="small muted" data-testid="model-progress-done">
                  {progressLine(p, t)}
                </p>
              )}
              {failure && (
                <div className="notice error" role="alert" data-testid="model-failure">
                  <p>{failure.message}</p>{' '}
                  <p className="small notice-detail">{failure.detail}</p>
                  <div className="row">
                    {failure.action === 'switch_source' && other ? (
                      <button type="button" className="button small-button" onClick={() => retryWith(e.id, other)} data-testid="model-retry">
                        {t('local.switchSourceRetry', { source: sourceLabel(other, t) })}
                      </button>
                    ) : (
                      <button type="button" className="button small-button" onClick={() => void download(e.id, current)} data-testid="model-retry">
                        {t('common.retry')}
                      </button>
                    )}
                    <button type="button" className="button small-button" onClick={() => setGuideOpen(true)}>
                      {t('local.manualGuide')}
                    </button>
                  </div>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {hiddenCount > 0 && (
        <button type="button" className="button" onClick={() => setExpanded(!expanded)} data-testid="more-models">
          {expanded ? t('pageTexts.showLess') : t('local.moreModels', { count: hiddenCount })}
        </button>
      )}
      {loadingEntry && (
        <div className="notice" role="status">
          <p>{t('local.loadingModel', { name: modelTexts(loadingEntry, t).name })}</p>
          <p className="small muted">{t('local.preloadingNote')}</p>
        </div>
      )}
      {entries.length > 0 && (
        <button type="button" className="link-button small" onClick={() => setGuideOpen(true)} data-testid="manual-guide-link">
          {t('local.slowDownloadHint')}
        </button>
      )}
      {deleting && (
        <ModalDialog title={t('local.deleteModelTitle')} onClose={() => setDeleting(null)} width="sm" testId="delete-model-dialog">
          <p>{t('local.deleteModelBody', { name: modelTexts(deleting, t).name })}</p>
          <div className="row dialog-actions">
            <button type="button" className="button" onClick={() => setDeleting(null)}>
              {t('common.cancel')}
            </button>
            <button type="button" className="button danger" onClick={() => void confirmDelete(deleting)} data-testid="confirm-delete">
              {t('common.delete')}
            </button>
          </div>
        </ModalDialog>
      )}
      {guideOpen && <ManualDownloadGuide entries={entries} offered={offered} onClose={() => setGuideOpen(false)} />}
    </section>
  );
}

function ManualDownloadGuide({ entries, offered, onClose }: { entries: CatalogEntry[]; offered: string[]; onClose(): void }) {
  const t = useTranslate();
  const folder = useOpenFolder();
  const [chosen, setChosen] = useState(offered[0] ?? '');
  const [copied, setCopied] = useState<string | null>(null);
  const copy = async (url: string) => {
    try {
      await copyText(url);
    } catch {
      return;
    }
    setCopied(url);
    setTimeout(() => setCopied((now) => (now === url ? null : now)), 1500);
  };
  return (
    <ModalDialog title={t('local.offlineGuideTitle')} onClose={onClose} width="guide" testId="manual-download-guide">
      <div className="small guide-steps">
        <p>{t('local.offlineStep1')}</p>
        <p>{t('local.offlineStep2')}</p>
        <p>{t('local.offlineStep3')}</p>
      </div>
      {folder.failure && <p className="small field-error" role="alert" data-testid="open-folder-failure">{folder.failure}</p>}
      <div className="segmented" role="radiogroup" aria-label={t('local.downloadSourceAria')}>
        {offered.map((s) => (
          <button key={s} type="button" role="radio" aria-checked={s === chosen} className={s === chosen ? 'active' : ''} onClick={() => setChosen(s)}>
            {sourceLabel(s, t)}
          </button>
        ))}
      </div>
      {entries.map((e) => {
        const files = (e.sources.find((s) => s.source === chosen) ?? e.sources[0])?.files ?? [];
        return (
          <div key={e.id} className="guide-entry">
            <div className="row">
              <strong>{modelTexts(e, t).name}</strong>
              <code className="small">{e.id}/</code>
              <button
                type="button"
                className="button"
                title={t('local.openModelFolder')}
                aria-label={t('local.openModelFolderAria', { name: modelTexts(e, t).name })}
                onClick={() => folder.open(() => openModelFolder(e.id))}
              >
                <FolderOpen size={14} />
              </button>
            </div>
            {files.map((f) => (
              <p key={f.url} className="small guide-file">
                {f.name} <code>{f.url}</code>{' '}
                <button
                  type="button"
                  className="button small-button"
                  title={copied === f.url ? t('common.copiedLink') : t('common.copyLink')}
                  aria-label={t('common.copyLinkAria', { name: f.name })}
                  onClick={() => void copy(f.url)}
                  data-testid="copy-link"
                >
                  {copied === f.url ? <Check size={14} /> : <Copy size={14} />}
                </button>
              </p>
            ))}
          </div>
        );
      })}
    </ModalDialog>
  );
}
