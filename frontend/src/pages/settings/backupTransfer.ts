// The backup card's work without React: the native calls, the export
// selection, the progress line and the import preview rows.

import { errorText } from '../../errors/errorCodes';
import { invoke } from '../../bridge';
import { normalizeHotwordThemes } from '../../cleanup/hotwords';
import { isBuiltinPresetId, listPromptPresets } from '../../cleanup/presets';
import { loadTextReplacements } from '../../cleanup/postProcess';
import type { TextReplacement } from '../../cleanup/replacements';
import { getSetting } from '../../bridge';
import { formatBytes, translate } from '../../i18n';
import { getRecorder } from '../../recorder';

export interface ExportProgress {
  status: 'running' | 'completed' | 'failed';
  phase: string;
  filePath: string;
  currentFile: string | null;
  processedFiles: number;
  totalFiles: number;
  processedBytes: number;
  totalBytes: number;
  percent: number;
  error: string | null;
}

export interface ImportSection {
  kind: string;
  total: number;
  added: number;
  updated: number;
  skipped: number;
}
export interface ImportWarning {
  code: string;
  current: number | null;
  limit: number | null;
}
export interface ImportPreview {
  scope: string;
  formatVersion: number;
  importToken?: string;
  sections: ImportSection[];
  warnings: ImportWarning[];
  requiresRestart: boolean;
}

export interface ExportSources {
  groups: { id: string; name: string; words: string[] }[];
  replacements: TextReplacement[];
  presets: { id: string; name: string }[];
}

export async function loadExportSources(): Promise<ExportSources> {
  const [themes, replacements, presets] = await Promise.all([
    getSetting<unknown>('customHotwordThemes', []),
    loadTextReplacements(),
    listPromptPresets(),
  ]);
  return {
    groups: normalizeHotwordThemes(themes).themes.map((t) => ({ id: t.id, name: t.name, words: t.words })),
    replacements,
    presets: presets.filter((p) => !isBuiltinPresetId(p.id)).map((p) => ({ id: p.id, name: p.name })),
  };
}

export interface Selection {
  groupIds: string[];
  includeReplacements: boolean;
  presetIds: string[];
}

export function selectionArgs(mode: 'full' | 'selected', s: Selection, sources: ExportSources) {
  if (mode === 'full') return { mode: 'full' };
  return {
    mode: 'selected',
    hotwordGroupIds: s.groupIds,
    includeTextReplacements: s.includeReplacements,
    ...(s.includeReplacements ? { textReplacements: sources.replacements } : {}),
    promptPresetIds: s.presetIds,
  };
}

export const selectedCount = (s: Selection, sources: ExportSources) =>
  s.groupIds.length + (s.includeReplacements && sources.replacements.length > 0 ? 1 : 0) + s.presetIds.length;

export const exportConfig = (selection: object) => invoke<string>('export_config', { selection });
export const exportFull = () => invoke<string>('export_full', { scope: { includeHistory: true, includeAudio: true } });
export const inspectConfigImport = (inPath: string) => invoke<ImportPreview>('inspect_config_import', { inPath });
export const importConfig = (inPath: string, expectedImportToken: string) =>
  invoke('import_config', { inPath, expectedImportToken });
export const importFull = (inPath: string) => invoke('import_full', { inPath });
export const restartApp = () => invoke('restart_app', {});

const RESTART_DELAY_MS = 1500;
const RESTART_RECHECK_MS = 250;

/**
 * The program restarts on what was restored, but never in the middle of a
 * dictation: the restart waits until none is in progress (recording,
 * transcribing, pasting, its record not yet stored).
 */
export function restartWhenIdle(busy: () => boolean = () => getRecorder()?.dictationInProgress() ?? false): void {
  const attempt = () => {
    if (busy()) setTimeout(attempt, RESTART_RECHECK_MS);
    else void restartApp();
  };
  setTimeout(attempt, RESTART_DELAY_MS);
}
export const revealFile = (filePath: string) => invoke('reveal_file_in_folder', { filePath });
/** The folder the program saves backups in, when it exists; null otherwise (nothing is created). */
export const existingBackupDirectory = () =>
  invoke<string | null>('get_backup_directory', { create: false }).then(
    (dir) => (typeof dir === 'string' && dir !== '' ? dir : null),
    () => null,
  );

/** A backup or configuration file to open, starting where the program saves them when that folder exists. */
export const chooseOpenFile = async (title: string, name: string, extension: string) =>
  invoke<string | string[] | null>('shell:dialog.open', {
    title,
    multiple: false,
    directory: false,
    filters: [{ name, extensions: [extension] }],
    defaultPath: await existingBackupDirectory(),
  });

const PHASE_KEYS: Record<string, string> = {
  preparing: 'backup.status.preparing',
  packingData: 'backup.status.packingData',
  packingAudio: 'backup.status.packingAudio',
  finalizing: 'backup.status.finalizing',
  completed: 'backup.status.completed',
  failed: 'backup.status.failed',
};
export const exportPhaseLabel = (phase: string) => (PHASE_KEYS[phase] ? translate(PHASE_KEYS[phase]) : phase);

export const clampPercent = (p: number) => Math.round(Math.min(100, Math.max(0, Number.isFinite(p) ? p : 0)));

/** The line under the bar while a full export runs. */
export function progressDetail(p: ExportProgress): string {
  if (p.phase === 'packingAudio' && p.totalFiles > 0) {
    return translate('backup.fileProgress', {
      done: p.processedFiles,
      total: p.totalFiles,
      doneBytes: formatBytes(p.processedBytes),
      totalBytes: formatBytes(p.totalBytes),
    });
  }
  return p.currentFile ?? translate('backup.pleaseWait');
}

const SECTION_KEYS: Record<string, string> = {
  fullConfig: 'configTransfer.fullConfig',
  appSettings: 'configTransfer.appSettings',
  hotwords: 'configTransfer.hotwordGroups',
  textReplacements: 'configTransfer.textReplacements',
  promptPresets: 'configTransfer.promptPresets',
  appPromptRules: 'configTransfer.appPromptRules',
};
export const sectionLabel = (kind: string) => (SECTION_KEYS[kind] ? translate(SECTION_KEYS[kind]) : kind);

export function sectionSummary(scope: string, s: ImportSection): string {
  if (scope !== 'selected') return translate('configTransfer.willOverwrite');
  return translate('configTransfer.changeSummary', { added: s.added, updated: s.updated, skipped: s.skipped });
}

export function warningText(w: ImportWarning): string {
  if (w.code === 'hotwordLimit') return translate('configTransfer.hotwordLimitWarning', { current: w.current ?? 0, limit: w.limit ?? 0 });
  if (w.code === 'fullOverwrite') return translate('configTransfer.fullOverwriteWarning');
  return translate('configTransfer.unknownWarning', { code: w.code });
}

export const fileNameOf = (path: string) => path.split(/[/\\]/).pop() ?? path;
/** A failure as the user reads it: the program's own in the page's language, anything else as it came. */
export const errorMessage = (e: unknown) => errorText(e);
