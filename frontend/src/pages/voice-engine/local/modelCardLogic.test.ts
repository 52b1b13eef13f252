import { describe, expect, it } from 'vitest';
import { translate } from '../../../i18n';
import { cleanDeviceName } from '../../../diagnostics/status';
import {
  formatBytes,
  gpuChoiceShown,
  formatMemory,
  otherSource,
  progressLine,
  shownSource,
  visibleEntries,
  type CatalogEntry,
  type DownloadProgress,
} from './modelCardLogic';

const entry = (id: string, featured: boolean): CatalogEntry => ({
  id,
  name: id,
  description: '',
  total_size_bytes: 0,
  languages_label: '',
  speed: 5,
  accuracy: 5,
  recommended: false,
  memory_mb: 0,
  featured,
  sources: [],
});

describe('the local model card', () => {
  it('formats sizes and memory at their unit edges', () => {
    expect([formatBytes(1023 * 1024), formatBytes(1024 * 1024), formatBytes(252684608), formatBytes(1517290464)]).toEqual([
      '1023 KB',
      '1 MB',
      '241 MB',
      '1.4 GB',
    ]);
    expect([formatMemory(900), formatMemory(1400)]).toEqual(['~900 MB', '~1.4 GB']);
  });

  it('shows every entry when none is featured, else the featured with the rest behind a button', () => {
    const none = [entry('a', false), entry('b', false)];
    expect(visibleEntries(none, false)).toEqual({ shown: none, hiddenCount: 0 });
    const some = [entry('a', false), entry('b', true), entry('c', false)];
    expect(visibleEntries(some, false).shown.map((e) => e.id)).toEqual(['b']);
    expect(visibleEntries(some, false).hiddenCount).toBe(2);
    expect(visibleEntries(some, true).shown.map((e) => e.id)).toEqual(['a', 'b', 'c']);
  });

  it('keeps the control on an offered source and retries with the other one', () => {
    const offered = ['HuggingFace Mirror', 'HuggingFace'];
    expect(shownSource('ModelScope', offered)).toBe('HuggingFace Mirror');
    expect(shownSource('HuggingFace', offered)).toBe('HuggingFace');
    expect(otherSource('HuggingFace', offered)).toBe('HuggingFace Mirror');
    expect(otherSource('HuggingFace', ['HuggingFace'])).toBeNull();
  });

  it('cleans device names and asks which GPU only among several, off the CPU', () => {
    expect(cleanDeviceName(' Intel(R) Arc(TM) A770 (tm) ')).toBe('Intel Arc A770');
    expect([gpuChoiceShown(1, 'auto'), gpuChoiceShown(2, 'cpu'), gpuChoiceShown(2, 'gpu'), gpuChoiceShown(2, 'auto')]).toEqual([
      false,
      false,
      true,
      true,
    ]);
  });

  it('writes the progress line with the file position only for several files', () => {
    const p: DownloadProgress = {
      model_id: 'm',
      file_name: 'a.gguf',
      downloaded_bytes: 5 * 1024 * 1024,
      total_bytes: 20 * 1024 * 1024,
      percent: 25,
      file_index: 1,
      file_count: 1,
      status: 'downloading',
      error: null,
    };
    const t = (key: string, values?: Record<string, string | number>) => translate(key, values);
    expect(progressLine(p, t)).toMatch(/^a\.gguf — 25\.0%.*5 MB.*20 MB/);
    expect(progressLine({ ...p, file_count: 2, total_bytes: 0 }, t)).toMatch(/1\/2.*a\.gguf — 25\.0%.*5 MB/);
  });
});
