// What the local model card shows, as plain functions: the catalogue and
// downloaded lists as the native layer answers them, sizes, the source
// labels, the progress line and the retry source.

export interface CatalogFile {
  name: string;
  url: string;
}
export interface CatalogSource {
  source: string;
  files: CatalogFile[];
}
export interface CatalogEntry {
  id: string;
  name: string;
  description: string;
  total_size_bytes: number;
  languages_label: string;
  speed: number;
  accuracy: number;
  recommended: boolean;
  memory_mb: number;
  featured: boolean;
  sources: CatalogSource[];
}
export interface DownloadedModel {
  id: string;
  name: string;
  complete: boolean;
}
export interface DownloadProgress {
  model_id: string;
  file_name: string;
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
  file_index: number;
  file_count: number;
  status: 'downloading' | 'assembling' | 'completed' | 'failed';
  error: string | null;
}

export interface Device {
  kind: string;
  name: string;
  memory_mb: number;
}

// Which GPU to use is asked only among several GPUs, and not on the CPU.
export function gpuChoiceShown(gpuCount: number, accelerator: string): boolean {
  return gpuCount > 1 && accelerator !== 'cpu';
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

// The dictionary's key prefix of the built-in models; others show the
// catalogue's own texts.
const LOCALISED: Record<string, string> = {
  'parakeet-unified-en-0.6b-gguf': 'parakeetEn',
  'sensevoice-small-gguf': 'sensevoice',
  'nemotron-asr-streaming-0.6b-gguf': 'nemotron',
  'funasr-nano-2512-gguf': 'funasr',
  'qwen3-asr-0.6b-gguf': 'qwen06',
  'qwen3-asr-1.7b-q4-gguf': 'qwen17Fast',
  'qwen3-asr-1.7b-gguf': 'qwen17Accurate',
};

export function modelTexts(entry: CatalogEntry, t: Translate) {
  const key = LOCALISED[entry.id];
  if (!key) return { name: entry.name, description: entry.description, languages: entry.languages_label };
  return {
    name: t(`localModel.${key}.name`),
    description: t(`localModel.${key}.description`),
    languages: t(`localModel.${key}.languages`),
  };
}

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

export function formatBytes(bytes: number): string {
  if (bytes < MIB) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < GIB) return `${Math.round(bytes / MIB)} MB`;
  return `${(bytes / GIB).toFixed(1)} GB`;
}

export function formatMemory(mb: number): string {
  return mb < 1024 ? `~${mb} MB` : `~${(mb / 1024).toFixed(1)} GB`;
}

export function sourceLabel(source: string, t: Translate): string {
  return source === 'HuggingFace Mirror' ? t('local.source.mirror') : source;
}

// The sources the card offers: those of the first catalogue entry.
export function offeredSources(catalog: readonly CatalogEntry[]): string[] {
  return catalog[0]?.sources.map((s) => s.source) ?? [];
}

export function shownSource(stored: string, offered: readonly string[]): string {
  return offered.includes(stored) ? stored : (offered[0] ?? stored);
}

// The first offered source other than the one in use.
export function otherSource(current: string, offered: readonly string[]): string | null {
  return offered.find((s) => s !== current) ?? null;
}

export function isDownloaded(id: string, downloaded: readonly DownloadedModel[]): boolean {
  return downloaded.some((m) => m.id === id && m.complete);
}

export function progressLine(p: DownloadProgress, t: Translate): string {
  const prefix = p.file_count > 1 ? t('local.fileProgress', { index: p.file_index, count: p.file_count }) : '';
  const bytes =
    p.total_bytes > 0
      ? t('local.downloadProgressBytes', { downloaded: formatBytes(p.downloaded_bytes), total: formatBytes(p.total_bytes) })
      : t('local.downloadedBytes', { downloaded: formatBytes(p.downloaded_bytes) });
  return `${prefix}${p.file_name} — ${p.percent.toFixed(1)}%${bytes}`;
}

// What the list shows: the featured entries with the rest behind a button,
// or everything when none is featured. Catalogue order stays.
export function visibleEntries(catalog: readonly CatalogEntry[], expanded: boolean) {
  const anyFeatured = catalog.some((e) => e.featured);
  if (!anyFeatured) return { shown: [...catalog], hiddenCount: 0 };
  const hidden = catalog.filter((e) => !e.featured);
  return { shown: expanded ? [...catalog] : catalog.filter((e) => e.featured), hiddenCount: hidden.length };
}

export function failedPayload(modelId: string, error: string): DownloadProgress {
  return {
    model_id: modelId,
    file_name: '',
    downloaded_bytes: 0,
    total_bytes: 0,
    percent: 0,
    file_index: 0,
    file_count: 0,
    status: 'failed',
    error,
  };
}
