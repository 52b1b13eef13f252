// The dialogs of the backup card: the shell they share, the settings export
// with its selection, the settings import preview and the full import.

import { AlertTriangle, Download, Upload, X } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useBackdropClose } from '../../components/useBackdropClose';
import { useTranslate } from '../../i18n/useTranslate';
import {
  errorMessage,
  fileNameOf,
  loadExportSources,
  sectionLabel,
  sectionSummary,
  selectedCount,
  selectionArgs,
  warningText,
  type ExportSources,
  type ImportPreview,
  type Selection,
} from './backupTransfer';

export function TransferDialog(props: {
  title: string;
  description?: string;
  icon?: ReactNode;
  width?: number;
  onClose(): void;
  footer: ReactNode;
  children: ReactNode;
  testId?: string;
}) {
  const t = useTranslate();
  const { onClose } = props;
  const backdropClose = useBackdropClose(onClose);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="modal-backdrop transfer-backdrop" {...backdropClose}>
      <div className="modal-panel transfer-panel" role="dialog" aria-modal="true" style={{ width: props.width ?? 520, maxHeight: '82vh' }} data-testid={props.testId}>
        <div className="modal-head">
          {props.icon}
          <div>
            <h2>{props.title}</h2>
            {props.description && <p className="muted">{props.description}</p>}
          </div>
          <button type="button" className="icon-button" aria-label={t('configTransfer.close')} onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <div className="transfer-body">{props.children}</div>
        <div className="modal-foot">{props.footer}</div>
      </div>
    </div>
  );
}

export function ConfigExportDialog({ onClose, onExport }: { onClose(): void; onExport(selection: object): void }) {
  const t = useTranslate();
  const [sources, setSources] = useState<ExportSources | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [mode, setMode] = useState<'full' | 'selected'>('full');
  const [sel, setSel] = useState<Selection>({ groupIds: [], includeReplacements: false, presetIds: [] });
  useEffect(() => {
    loadExportSources()
      .then((s) => {
        setSources(s);
        setSel({ groupIds: s.groups.map((g) => g.id), includeReplacements: s.replacements.length > 0, presetIds: s.presets.map((p) => p.id) });
      })
      .catch((e) => setReadError(errorMessage(e)));
  }, []);
  const toggle = (list: string[], id: string) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);
  const count = sources ? selectedCount(sel, sources) : 0;
  const nothingAtAll = sources !== null && sources.groups.length + sources.replacements.length + sources.presets.length === 0;
  const footNote =
    sources === null && !readError
      ? t('configTransfer.reading')
      : mode === 'full'
        ? t('configTransfer.singleJson')
        : count > 0
          ? t('configTransfer.selectedCount', { count })
          : t('configTransfer.nothingSelected');
  const disabled = mode === 'selected' && (sources === null || readError !== null || count === 0);
  return (
    <TransferDialog
      title={t('configTransfer.exportTitle')}
      description={t('configTransfer.exportDesc')}
      icon={<Download size={18} />}
      onClose={onClose}
      testId="config-export-dialog"
      footer={
        <>
          <span className="muted">{footNote}</span>
          <button type="button" onClick={onClose}>{t('configTransfer.cancel')}</button>
          <button type="button" className="primary" disabled={disabled} data-testid="config-export-confirm"
            onClick={() => sources && onExport(selectionArgs(mode, sel, sources))}>
            {t('configTransfer.export')}
          </button>
        </>
      }
    >
      {readError && <p className="error-text">{t('configTransfer.readFailed', { message: readError })}</p>}
      {sources === null && !readError && <p className="muted">{t('configTransfer.reading')}</p>}
      <div className="segmented" role="tablist">
        <button type="button" role="tab" aria-selected={mode === 'full'} onClick={() => setMode('full')}>{t('configTransfer.fullConfig')}</button>
        <button type="button" role="tab" aria-selected={mode === 'selected'} onClick={() => setMode('selected')} data-testid="config-export-selected">
          {t('configTransfer.selectedConfig')}
        </button>
      </div>
      {sources && mode === 'full' && (
        <>
          <ul className="transfer-list">
            <li>{t('configTransfer.appSettings')} <span className="muted">{t('configTransfer.appSettingsMeta')}</span></li>
            <li>{t('configTransfer.aiProviders')} <span className="badge">{t('configTransfer.containsKeys')}</span></li>
            <li>{t('configTransfer.hotwordGroups')} <span className="muted">{sources.groups.length ? t('configTransfer.groupCount', { count: sources.groups.length }) : t('configTransfer.none')}</span></li>
            <li>{t('configTransfer.textReplacements')} <span className="muted">{sources.replacements.length ? t('configTransfer.ruleCount', { count: sources.replacements.length }) : t('configTransfer.none')}</span></li>
            <li>{t('configTransfer.promptPresets')} <span className="muted">{sources.presets.length ? t('configTransfer.presetCount', { count: sources.presets.length }) : t('configTransfer.none')}</span></li>
          </ul>
          <p className="warning-text"><AlertTriangle size={14} /> {t('configTransfer.keyWarning')}</p>
          <p className="muted">{t('configTransfer.noHistory')}</p>
        </>
      )}
      {sources && mode === 'selected' && (
        <>
          <h3>{t('configTransfer.hotwordGroups')}</h3>
          {sources.groups.length === 0 && <p className="muted">{t('configTransfer.noHotwords')}</p>}
          {sources.groups.length > 1 && (
            <button type="button" className="link-button" onClick={() => setSel({ ...sel, groupIds: sel.groupIds.length ? [] : sources.groups.map((g) => g.id) })}>
              {sel.groupIds.length ? t('configTransfer.clear') : t('configTransfer.selectAll')}
            </button>
          )}
          {sources.groups.map((g) => (
            <label key={g.id} className="check-row">
              <input type="checkbox" checked={sel.groupIds.includes(g.id)} onChange={() => setSel({ ...sel, groupIds: toggle(sel.groupIds, g.id) })} />
              {g.name} <span className="muted">{t('configTransfer.wordCount', { count: g.words.length })}</span>
            </label>
          ))}
          <h3>{t('configTransfer.textReplacements')}</h3>
          {sources.replacements.length === 0 ? (
            <p className="muted">{t('configTransfer.noReplacements')}</p>
          ) : (
            <label className="check-row">
              <input type="checkbox" checked={sel.includeReplacements} onChange={() => setSel({ ...sel, includeReplacements: !sel.includeReplacements })} />
              {t('configTransfer.allReplacementRules')} <span className="muted">{t('configTransfer.ruleCount', { count: sources.replacements.length })}</span>
            </label>
          )}
          <h3>{t('configTransfer.promptPresets')}</h3>
          {sources.presets.length === 0 && <p className="muted">{t('configTransfer.noPresets')}</p>}
          {sources.presets.length > 1 && (
            <button type="button" className="link-button" onClick={() => setSel({ ...sel, presetIds: sel.presetIds.length ? [] : sources.presets.map((p) => p.id) })}>
              {sel.presetIds.length ? t('configTransfer.clear') : t('configTransfer.selectAll')}
            </button>
          )}
          {sources.presets.map((p) => (
            <label key={p.id} className="check-row">
              <input type="checkbox" checked={sel.presetIds.includes(p.id)} onChange={() => setSel({ ...sel, presetIds: toggle(sel.presetIds, p.id) })} />
              {p.name}
            </label>
          ))}
          <p className="muted">{nothingAtAll ? t('configTransfer.nothingToShare') : t('configTransfer.safeToShare')}</p>
        </>
      )}
    </TransferDialog>
  );
}

export function ConfigImportDialog(props: { path: string; preview: ImportPreview; onClose(): void; onConfirm(): void }) {
  const t = useTranslate();
  const { preview } = props;
  const selected = preview.scope === 'selected';
  return (
    <TransferDialog
      title={t('configTransfer.importTitle')}
      description={selected ? t('configTransfer.selectedImportDesc') : t('configTransfer.fullImportDesc')}
      icon={selected ? <Upload size={18} /> : <AlertTriangle size={18} />}
      width={500}
      onClose={props.onClose}
      testId="config-import-dialog"
      footer={
        <>
          <span className="muted">{t('configTransfer.restartAfterImport')}</span>
          <button type="button" onClick={props.onClose}>{t('configTransfer.cancel')}</button>
          <button type="button" className={selected ? 'primary' : 'danger'} onClick={props.onConfirm} data-testid="config-import-confirm">
            {selected ? t('configTransfer.confirmImport') : t('configTransfer.overwriteImport')}
          </button>
        </>
      }
    >
      <p title={props.path}>{fileNameOf(props.path)}</p>
      <ul className="transfer-list">
        {preview.sections.map((s) => (
          <li key={s.kind}>{sectionLabel(s.kind)} <span className="muted">{sectionSummary(preview.scope, s)}</span></li>
        ))}
      </ul>
      {preview.warnings.map((w, i) => (
        <p key={i} className="warning-text">{warningText(w)}</p>
      ))}
    </TransferDialog>
  );
}

export function FullImportDialog(props: { path: string; onClose(): void; onConfirm(): void }) {
  const t = useTranslate();
  return (
    <TransferDialog
      title={t('configTransfer.fullDataTitle')}
      description={t('configTransfer.fullDataDesc')}
      icon={<AlertTriangle size={18} />}
      width={460}
      onClose={props.onClose}
      testId="full-import-dialog"
      footer={
        <>
          <span className="muted">{t('configTransfer.restartAfterImport')}</span>
          <button type="button" onClick={props.onClose}>{t('configTransfer.cancel')}</button>
          <button type="button" className="danger" onClick={props.onConfirm}>{t('configTransfer.overwriteImport')}</button>
        </>
      }
    >
      <p title={props.path}>{fileNameOf(props.path)}</p>
      <p className="warning-text">{t('configTransfer.rollbackHint')}</p>
    </TransferDialog>
  );
}
