// "Backup and migration": settings files to share or keep, and the whole
// installation packed into one archive for another machine.

import { FolderOpen, Loader2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { listen } from '../../bridge';
import { useTranslate } from '../../i18n/useTranslate';
import {
  chooseOpenFile,
  clampPercent,
  errorMessage,
  exportConfig,
  exportFull,
  exportPhaseLabel,
  importConfig,
  importFull,
  inspectConfigImport,
  progressDetail,
  restartWhenIdle,
  revealFile,
  type ExportProgress,
  type ImportPreview,
} from './backupTransfer';
import { ConfigExportDialog, ConfigImportDialog, FullImportDialog } from './TransferDialogs';
import { useOpenFolder } from '../useOpenFolder';

type Operation = null | 'exportConfig' | 'exportFull' | 'importConfig' | 'importFull';
type PendingImport = { kind: 'config'; path: string; preview: ImportPreview } | { kind: 'full'; path: string };

export function BackupCard() {
  const t = useTranslate();
  const [op, setOp] = useState<Operation>(null);
  const [configPath, setConfigPath] = useState<string | null>(null);
  const [fullPath, setFullPath] = useState<string | null>(null);
  const [progress, setProgress] = useState<ExportProgress | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [pending, setPending] = useState<PendingImport | null>(null);
  const [done, setDone] = useState(false);
  // Said under the row whose command failed: settings and all data are two imports.
  const [error, setError] = useState<{ row: 'config' | 'full'; text: string } | null>(null);

  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void listen<ExportProgress>('backup-export-progress', (p) => {
      setProgress(p);
      if (p.filePath) setFullPath(p.filePath);
    }).then((u) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  const busy = op !== null;

  const runConfigExport = async (selection: object) => {
    setExportOpen(false);
    setOp('exportConfig');
    setError(null);
    try {
      setConfigPath(await exportConfig(selection));
    } catch (e) {
      setError({ row: 'config', text: t('backup.exportFailed', { message: errorMessage(e) }) });
    } finally {
      setOp(null);
    }
  };

  const runFullExport = async () => {
    setOp('exportFull');
    setError(null);
    setProgress(null);
    try {
      setFullPath(await exportFull());
    } catch (e) {
      setError({ row: 'full', text: t('backup.exportFailed', { message: errorMessage(e) }) });
    } finally {
      setOp(null);
    }
  };

  const startImport = async (kind: 'config' | 'full') => {
    setOp(kind === 'config' ? 'importConfig' : 'importFull');
    setError(null);
    try {
      const chosen = await chooseOpenFile(
        t(kind === 'config' ? 'fileDialog.importSettings' : 'fileDialog.importAllData'),
        t(kind === 'config' ? 'configTransfer.fileConfig' : 'configTransfer.fileBackup'),
        kind === 'config' ? 'json' : 'zip',
      );
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      if (kind === 'config') setPending({ kind, path, preview: await inspectConfigImport(path) });
      else setPending({ kind, path });
    } catch (e) {
      setError({ row: kind, text: t('backup.importFailed', { message: errorMessage(e) }) });
    } finally {
      setOp(null);
    }
  };

  const confirmImport = async () => {
    const p = pending;
    setPending(null);
    if (!p) return;
    setOp(p.kind === 'config' ? 'importConfig' : 'importFull');
    setError(null);
    try {
      if (p.kind === 'config') {
        if (!p.preview.importToken) throw new Error(t('configTransfer.missingConfirmation'));
        await importConfig(p.path, p.preview.importToken);
      } else {
        await importFull(p.path);
      }
      setDone(true);
      restartWhenIdle();
    } catch (e) {
      setError({ row: p.kind, text: t('backup.importFailed', { message: errorMessage(e) }) });
      setOp(null);
    }
  };

  const spinner = <Loader2 size={14} className="spin" />;
  const running = progress?.status === 'running';
  return (
    <section className="card" data-testid="backup-card">
      <div className="card-head">
        <div>
          <h2>{t('backup.title')}</h2>
          <p className="muted">{t('backup.desc')}</p>
        </div>
      </div>
      <div className="card-body">
        <div className="setting-row">
          <div>
            <h3>{t('backup.configTitle')}</h3>
            <p className="muted">{t('backup.configDesc')}</p>
            {configPath && <SavedTo path={configPath} />}
            {error?.row === 'config' && <p className="error-text" role="alert" data-testid="backup-error">{error.text}</p>}
          </div>
          <div className="row-buttons">
            <button type="button" disabled={busy} onClick={() => setExportOpen(true)} data-testid="config-export">
              {op === 'exportConfig' ? <>{spinner} {t('backup.exporting')}</> : t('backup.export')}
            </button>
            <button type="button" disabled={busy} onClick={() => void startImport('config')} data-testid="config-import">
              {op === 'importConfig' ? <>{spinner} {t('backup.importing')}</> : t('backup.import')}
            </button>
          </div>
        </div>
        <div className="setting-row">
          <div>
            <h3>{t('backup.fullTitle')}</h3>
            <p className="muted">{t('backup.fullDesc')}</p>
            {running && progress && (
              <div className="progress-panel" aria-label={t('backup.fullProgressAria')} data-testid="full-progress">
                <div className="progress-head">
                  <span>{exportPhaseLabel(progress.phase)}</span>
                  <span>{clampPercent(progress.percent)}%</span>
                </div>
                <div className="progress-bar"><div style={{ width: `${clampPercent(progress.percent)}%` }} /></div>
                <p className="muted">{progressDetail(progress)}</p>
                <p className="muted">{t('backup.savedTo', { path: progress.filePath })}</p>
              </div>
            )}
            {!running && progress?.status === 'failed' && (
              <p className="error-text">{t('backup.exportFailed', { message: progress.error ?? t('backup.unknownError') })}</p>
            )}
            {!running && fullPath && progress?.status !== 'failed' && op === null && <SavedTo path={fullPath} />}
            {error?.row === 'full' && <p className="error-text" role="alert" data-testid="backup-error">{error.text}</p>}
          </div>
          <div className="row-buttons">
            <button type="button" disabled={busy} onClick={() => void runFullExport()} data-testid="full-export">
              {op === 'exportFull' ? <>{spinner} {t('backup.packing')}</> : t('backup.export')}
            </button>
            <button type="button" disabled={busy} onClick={() => void startImport('full')} data-testid="full-import">
              {op === 'importFull' ? <>{spinner} {t('backup.importing')}</> : t('backup.import')}
            </button>
          </div>
        </div>
      </div>
      {exportOpen && <ConfigExportDialog onClose={() => setExportOpen(false)} onExport={(s) => void runConfigExport(s)} />}
      {pending?.kind === 'config' && (
        <ConfigImportDialog path={pending.path} preview={pending.preview} onClose={() => setPending(null)} onConfirm={() => void confirmImport()} />
      )}
      {pending?.kind === 'full' && <FullImportDialog path={pending.path} onClose={() => setPending(null)} onConfirm={() => void confirmImport()} />}
      {done && (
        <div className="modal-backdrop" data-testid="import-done">
          <div className="modal-panel modal-sm">
            <h2>{t('configTransfer.importDone')}</h2>
            <p className="muted">{spinner} {t('configTransfer.restarting')}</p>
          </div>
        </div>
      )}
    </section>
  );
}

function SavedTo({ path }: { path: string }) {
  const t = useTranslate();
  const folder = useOpenFolder();
  return (
    <>
      <p className="saved-to" data-testid="saved-to">
        <span className="muted">{t('backup.savedToLabel')}</span> <span className="path" title={path}>{path}</span>
        <button type="button" className="icon-button" title={t('backup.openFolder')} aria-label={t('backup.openFolder')} onClick={() => folder.open(() => revealFile(path))}>
          <FolderOpen size={14} />
        </button>
      </p>
      {folder.failure && <p className="error-text" role="alert" data-testid="open-folder-failure">{folder.failure}</p>}
    </>
  );
}
