// The history page: the stored dictations, newest first by day, with the
// search, the starred filter, "Load more" and the JSON export. The list and
// its count are read together and read again whenever a record changes.

import { Download, FolderOpen, Search } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  chooseSavePath,
  countHistory,
  deleteAudioFile,
  deleteHistory,
  invoke,
  listHistory,
  saveHistoryExport,
  setHistoryFavorite,
  subscribe,
  updateHistory,
} from '../../bridge';
import { errorText } from '../../errors/errorCodes';
import {
  emptyTextKey,
  groupByDay,
  HISTORY_PAGE_SIZE,
  readRecords,
  SEARCH_DEBOUNCE_MS,
  type HistoryRecord,
} from '../../history/historyView';
import { getLanguage, translate } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { exportTimestamp } from '../../bridge/textExport';
import '../../styles/settings-pages.css';
import '../../styles/history.css';
import { HistoryRecordRow, type RowActions } from './HistoryRecordRow';
import { useOpenFolder } from '../useOpenFolder';

type ExportLine =
  | { kind: 'saved'; path: string }
  | { kind: 'canceled' }
  | { kind: 'failed'; text: string }
  | { kind: 'running'; current: number; total: number }
  | null;

// Named at the moment the dialog opens, in the page's language then.
const jsonFilters = () => [{ name: translate('fileDialog.jsonFiles'), extensions: ['json'] }];

/**
 * The history matching `keyword` as a JSON file. The native side reads and
 * writes the records a page at a time: the whole history never travels
 * through the bridge, however large it is.
 */
export async function exportHistory(
  keyword: string,
  onProgress: (current: number, total: number) => void = () => undefined,
): Promise<{ canceled: boolean; filePath: string }> {
  const now = new Date();
  const chosen = await chooseSavePath(`vokra-history-${exportTimestamp(now)}.json`, jsonFilters(), translate('fileDialog.exportHistory'));
  if (typeof chosen !== 'string' || chosen === '') return { canceled: true, filePath: '' };
  const stop = subscribe<{ current?: unknown; total?: unknown }>('history-export-progress', (p) => {
    if (typeof p?.current === 'number' && typeof p?.total === 'number') onProgress(p.current, p.total);
  });
  try {
    const filePath = await saveHistoryExport(chosen, keyword, now.toISOString());
    return { canceled: typeof filePath !== 'string' || filePath === '', filePath: typeof filePath === 'string' ? filePath : '' };
  } finally {
    stop();
  }
}

export function HistoryPage() {
  const t = useTranslate();
  const folder = useOpenFolder();
  const [search, setSearch] = useState('');
  const [keyword, setKeyword] = useState('');
  const [starredOnly, setStarredOnly] = useState(false);
  const [limit, setLimit] = useState(HISTORY_PAGE_SIZE);
  const [records, setRecords] = useState<HistoryRecord[]>([]);
  const [total, setTotal] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [exportLine, setExportLine] = useState<ExportLine>(null);
  const [exporting, setExporting] = useState(false);
  const loadSeq = useRef(0);
  const query = useRef({ keyword, starredOnly, limit });
  query.current = { keyword, starredOnly, limit };
  const exportTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    const q = query.current;
    const [list, count] = await Promise.all([
      listHistory({ keyword: q.keyword, favoriteOnly: q.starredOnly, limit: q.limit, offset: 0 }),
      countHistory({ keyword: q.keyword, favoriteOnly: q.starredOnly }),
    ]);
    if (seq !== loadSeq.current) return;
    setRecords(readRecords(list));
    setTotal(count);
    setLoaded(true);
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => {
      if (search !== keyword) {
        setKeyword(search);
        setLimit(HISTORY_PAGE_SIZE);
      }
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [search, keyword]);

  useEffect(() => {
    void load();
  }, [keyword, starredOnly, limit, load]);

  useEffect(() => subscribe('history-updated', () => void load()), [load]);
  useEffect(() => () => clearTimeout(exportTimer.current), []);

  const actions: RowActions = {
    async patch(id, patch) {
      await updateHistory(id, patch);
      setRecords((list) => list.map((r) => (r.id === id ? { ...r, ...patch } : r)));
    },
    async star(record) {
      const next = record.favorite !== true;
      await setHistoryFavorite(record.id, next);
      setRecords((list) => list.map((r) => (r.id === record.id ? { ...r, favorite: next } : r)));
    },
    async remove(record) {
      // The record goes first: a refused delete must not leave it without its recording.
      await deleteHistory(record.id);
      if (typeof record.audioFilePath === 'string' && record.audioFilePath)
        await deleteAudioFile(record.audioFilePath).catch(() => undefined);
      void load();
    },
    reload: () => void load(),
  };

  const runExport = async () => {
    clearTimeout(exportTimer.current);
    setExporting(true);
    try {
      const result = await exportHistory(keyword, (current, total) => setExportLine({ kind: 'running', current, total }));
      if (result.canceled) {
        setExportLine({ kind: 'canceled' });
        return;
      }
      setExportLine({ kind: 'saved', path: result.filePath });
      exportTimer.current = setTimeout(() => setExportLine(null), 8000);
    } catch (error) {
      setExportLine({ kind: 'failed', text: errorText(error) });
    } finally {
      setExporting(false);
    }
  };

  const changeFilter = (starred: boolean) => {
    if (starred === starredOnly) return;
    setStarredOnly(starred);
    setLimit(HISTORY_PAGE_SIZE);
  };

  const groups = groupByDay(records, new Date(), getLanguage() === 'en' ? 'en' : 'zh-CN');
  const emptyKind = search.trim() !== '' ? 'search' : starredOnly ? 'starred' : 'none';

  return (
    <div className="page settings-page history-page" data-testid="history-page">
      <div className="page-head">
        <div className="row">
          <h1 className="page-title">{t('history.title')}</h1>
          <div className="segmented" role="group">
            <button type="button" className={starredOnly ? '' : 'active'} aria-pressed={!starredOnly} onClick={() => changeFilter(false)}>
              {t('history.filterAll')}
            </button>
            <button type="button" className={starredOnly ? 'active' : ''} aria-pressed={starredOnly} data-testid="filter-starred" onClick={() => changeFilter(true)}>
              {t('history.filterFavorites')}
            </button>
          </div>
        </div>
        <div className="page-head-actions">
          <label className="search-field">
            <Search size={14} />
            <input
              className="text-input"
              type="search"
              data-testid="history-search"
              value={search}
              placeholder={t('history.searchPlaceholder')}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          <button type="button" className="icon-button" data-testid="history-export" aria-label={t('history.export')} title={t('history.export')} disabled={exporting} onClick={() => void runExport()}>
            <Download size={16} />
          </button>
        </div>
      </div>
      {exportLine && (
        <p className={exportLine.kind === 'failed' ? 'small field-error' : 'small muted'} role={exportLine.kind === 'failed' ? 'alert' : undefined} data-testid="export-line">
          {exportLine.kind === 'saved' ? (
            <>
              {t('history.savedTo', { path: exportLine.path })}
              <button
                type="button"
                className="icon-button"
                aria-label={t('record.openFolder')}
                title={t('record.openFolder')}
                onClick={() => folder.open(() => invoke('reveal_file_in_folder', { filePath: exportLine.path }))}
              >
                <FolderOpen size={13} />
              </button>
            </>
          ) : exportLine.kind === 'canceled' ? (
            t('history.exportCanceled')
          ) : exportLine.kind === 'running' ? (
            t('pageTexts.exportProgress', { current: exportLine.current, total: exportLine.total })
          ) : (
            exportLine.text
          )}
        </p>
      )}
      {exportLine?.kind === 'saved' && folder.failure && (
        <p className="small field-error" role="alert" data-testid="open-folder-failure">{folder.failure}</p>
      )}
      {loaded && records.length === 0 && (
        <p className="history-empty muted" data-testid="history-empty">
          {t(emptyTextKey(emptyKind))}
        </p>
      )}
      {groups.map((group) => (
        <section key={group.key} className="card history-day" data-testid="history-day">
          <h2 className="history-day-label">{group.label}</h2>
          {group.records.map((record) => (
            <HistoryRecordRow key={record.id} record={record} keyword={keyword} actions={actions} />
          ))}
        </section>
      ))}
      {total > records.length && (
        <button type="button" className="button load-more" data-testid="load-more" onClick={() => setLimit((l) => l + HISTORY_PAGE_SIZE)}>
          {t('history.loadMore')}
        </button>
      )}
    </div>
  );
}
