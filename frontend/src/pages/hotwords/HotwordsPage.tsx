// The hotwords page: categories of hotwords with the built-in set, whether
// the recognition service receives them, the export, and on its second
// tab the post-processing options and replacement rules.

import { errorText } from '../../errors/errorCodes';
import { Download, Loader2, Search, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import {
  addWordsToBuiltinSet,
  addWordsToCategory,
  builtinSetChanged,
  deleteCategory,
  exportHotwords,
  moveCategory,
  resetBuiltinSet,
  storeHotwordChanges,
  switchBuiltinSet,
  switchCategory,
} from '../../cleanup/hotwordEdits';
import { addHotwordCategory, BUILTIN_HOTWORD_SETS, deleteHotword, HOTWORD_COUNT_HINT, HOTWORD_LIMIT, loadHotwordState, type HotwordState } from '../../cleanup/hotwords';
import { RichText } from '../../components/RichText';
import { useTranslate } from '../../i18n/useTranslate';
import '../../styles/settings-pages.css';
import { reloadRecorderSettings } from '../recorderReload';
import { HotwordDeliveryNote } from './DeliveryNote';
import { BuiltinSetCard, CategoryCard } from './HotwordCards';
import { TextFormattingCard, TextReplacementsCard } from './TextProcessing';

const AI_SET = BUILTIN_HOTWORD_SETS[0];

export function HotwordsPage() {
  const t = useTranslate();
  const [tab, setTab] = useState<'hotwords' | 'text'>('hotwords');
  const [state, setState] = useState<HotwordState | null>(null);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [hintClosed, setHintClosed] = useState(false);
  const [newName, setNewName] = useState('');
  const [exportLine, setExportLine] = useState<{ text: string; failed: boolean } | null>(null);
  const [saveError, setSaveError] = useState('');
  const current = useRef<HotwordState | null>(null);

  useEffect(() => {
    let live = true;
    loadHotwordState(Date.now(), (error) => {
      if (live) setSaveError(t('writeFailed.save', { message: errorText(error) }));
    })
      .then((loaded) => {
        if (!live) return;
        current.current = loaded;
        setState(loaded);
        void reloadRecorderSettings();
      })
      .catch((error: unknown) => console.warn('[hotwords] could not read the hotwords:', error))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  const apply = (edit: (s: HotwordState) => HotwordState) => {
    const before = current.current;
    if (!before) return;
    const after = edit(before);
    if (after === before) return;
    current.current = after;
    setState(after);
    setSaveError('');
    void storeHotwordChanges(before, after).then(
      async () => {
        if (JSON.stringify(before.effective) !== JSON.stringify(after.effective)) await reloadRecorderSettings();
      },
      async (error: unknown) => {
        setSaveError(t('writeFailed.save', { message: errorText(error) }));
        // The page shows what is stored, not the edit the store refused (part
        // of it may have landed); a newer edit has its own answer coming.
        const stored = await loadHotwordState().catch(() => before);
        if (current.current !== after) return;
        current.current = stored;
        setState(stored);
        await reloadRecorderSettings();
      },
    );
  };

  // Reading the server's words can take as long as its time-out: the button
  // says it is working, and further presses open no second save dialog.
  const exportRunning = useRef(false);
  const [exporting, setExporting] = useState(false);
  const runExport = async () => {
    if (exportRunning.current) return;
    exportRunning.current = true;
    setExporting(true);
    try {
      const result = await exportHotwords();
      setExportLine({ text: result.canceled ? t('history.exportCanceled') : t('history.savedTo', { path: result.filePath }), failed: false });
    } catch (error) {
      setExportLine({ text: errorText(error), failed: true });
    } finally {
      exportRunning.current = false;
      setExporting(false);
    }
  };

  const needle = search.trim().toLowerCase();
  const searching = needle !== '';
  const matches = (word: string) => word.toLowerCase().includes(needle);
  const effective = new Set(state?.effective ?? []);
  const shown = (words: string[]) => words.filter((w) => effective.has(w) && (!searching || matches(w)));

  const categories = (state?.themes ?? []).filter((theme) => !searching || theme.name.toLowerCase().includes(needle) || shown(theme.words).length > 0);
  const aiWords = state?.setWords[AI_SET.id] ?? [];
  const aiLabel = t(AI_SET.label);
  const showBuiltin = state !== null && (!searching || aiLabel.toLowerCase().includes(needle) || shown(aiWords).length > 0);
  const movable = (state?.themes.length ?? 0) > 1 && !searching;

  return (
    <div className="page settings-page" data-testid="hotwords-page">
      <div className="page-head">
        <h1 className="page-title">{t('nav.hotwords')}</h1>
        {tab === 'hotwords' && (
          <div className="page-head-actions">
            <span className="muted" data-testid="hotword-count">
              {state?.effective.length ?? 0} / {HOTWORD_LIMIT}
            </span>
            <label className="row">
              <Search size={14} />
              <input className="text-input" type="search" value={search} placeholder={t('dict.searchPlaceholder')} onChange={(e) => setSearch(e.target.value)} />
            </label>
            <button type="button" className="icon-button" aria-label={t('history.export')} title={t('history.export')} disabled={exporting} aria-busy={exporting}
              onClick={() => void runExport()} data-testid="hotword-export">
              {exporting ? <Loader2 size={16} className="spin" /> : <Download size={16} />}
            </button>
          </div>
        )}
      </div>
      {saveError && (
        <p className="field-error" role="alert" data-testid="hotwords-save-error">
          {saveError}
        </p>
      )}
      {tab === 'hotwords' && exportLine && (
        <p className={exportLine.failed ? 'small field-error' : 'small muted'} role={exportLine.failed ? 'alert' : undefined} data-testid="export-line">
          {exportLine.text}
        </p>
      )}
      <div className="tabs" role="tablist">
        {(['hotwords', 'text'] as const).map((id) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? 'tab active' : 'tab'} onClick={() => setTab(id)}>
            {t(id === 'hotwords' ? 'dict.tabHotwords' : 'dict.tabTextProcess')}
          </button>
        ))}
      </div>

      {tab === 'text' ? (
        <>
          <TextFormattingCard />
          <TextReplacementsCard />
        </>
      ) : (
        <>
          <p className="muted" title={t('dict.caveat')}>
            <RichText text={t('dict.intro')} />
          </p>
          <HotwordDeliveryNote effectiveCount={state?.effective.length ?? 0} />
          {loading && <p className="muted">{t('dict.loading')}</p>}
          {state && state.effective.length > HOTWORD_COUNT_HINT && !hintClosed && (
            <div className="message warning row">
              <span className="grow">{t('dict.countHint', { count: state.effective.length })}</span>
              <button type="button" className="icon-button" aria-label={t('dict.dismissHint')} onClick={() => setHintClosed(true)}>
                <X size={14} />
              </button>
            </div>
          )}
          {state && (
            <form
              className="row"
              onSubmit={(e) => {
                e.preventDefault();
                apply((s) => addHotwordCategory(s, newName));
                setNewName('');
              }}
            >
              <input className="text-input grow" data-testid="new-category" value={newName} placeholder={t('dict.newCategoryPlaceholder')} onChange={(e) => setNewName(e.target.value)} />
              <button type="submit" className="button primary">
                {t('dict.add')}
              </button>
            </form>
          )}
          {movable && <p className="muted small">{t('dict.orderHint')}</p>}
          {categories.map((theme) => {
            const index = state!.themes.indexOf(theme);
            return (
              <CategoryCard
                key={theme.id}
                id={theme.id}
                name={theme.name}
                allWords={theme.words}
                shownWords={shown(theme.words)}
                activeCount={theme.words.filter((w) => effective.has(w)).length}
                on={state!.themeActive[theme.id] === true}
                searching={searching}
                index={index}
                count={state!.themes.length}
                movable={movable}
                onMove={(from, to) => apply((s) => moveCategory(s, from, to))}
                onSwitch={(on) => apply((s) => switchCategory(s, theme.id, on))}
                onAdd={(text) => apply((s) => addWordsToCategory(s, theme.id, text))}
                onDelete={() => apply((s) => deleteCategory(s, theme.id))}
                onDeleteWord={(word) => apply((s) => deleteHotword(s, word))}
              />
            );
          })}
          {showBuiltin && (
            <BuiltinSetCard
              label={aiLabel}
              description={t(AI_SET.description)}
              allWords={aiWords}
              shownWords={shown(aiWords)}
              activeCount={aiWords.filter((w) => effective.has(w)).length}
              on={state.setActive[AI_SET.id] === true}
              searching={searching}
              changed={builtinSetChanged(state, AI_SET.id)}
              onSwitch={(on) => apply((s) => switchBuiltinSet(s, AI_SET.id, on))}
              onAdd={(text) => apply((s) => addWordsToBuiltinSet(s, AI_SET.id, text))}
              onReset={() => apply((s) => resetBuiltinSet(s, AI_SET.id))}
              onDeleteWord={(word) => apply((s) => deleteHotword(s, word))}
            />
          )}
          {state && searching && categories.length === 0 && !showBuiltin && <p className="muted">{t('dict.noMatch')}</p>}
          {state && !searching && state.effective.length === 0 && (
            <p className="muted">{state.themes.length > 0 ? t('dict.emptyWithCategories') : t('dict.empty')}</p>
          )}
        </>
      )}
    </div>
  );
}
