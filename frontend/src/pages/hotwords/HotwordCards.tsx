// One card per hotword category and one for the built-in set: a switch,
// an input that takes several words at once, and the chips of the words
// in the effective list, thirty at a time until expanded.

import { Plus, RotateCcw, Trash2, X } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { DragHandle, dropTarget } from '../../components/DragHandle';
import { Switch } from '../../components/Switch';
import { COLLAPSED_WORD_COUNT } from '../../cleanup/hotwords';
import { useTranslate } from '../../i18n/useTranslate';

export const RESET_ARM_MS = 3000;

function WordInput({ onAdd }: { onAdd(text: string): void }) {
  const t = useTranslate();
  const [text, setText] = useState('');
  const add = () => {
    onAdd(text);
    setText('');
  };
  return (
    <div className="row">
      <textarea
        className="text-area grow"
        rows={1}
        value={text}
        placeholder={t('dict.addWordsPlaceholder')}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            add();
          }
        }}
      />
      <button type="button" className="button secondary" onClick={add} aria-label={t('dict.add')}>
        <Plus size={14} />
      </button>
    </div>
  );
}

function WordChips({ words, searching, onDelete }: { words: string[]; searching: boolean; onDelete(word: string): void }) {
  const t = useTranslate();
  const [expanded, setExpanded] = useState(false);
  const shown = searching || expanded ? words : words.slice(0, COLLAPSED_WORD_COUNT);
  return (
    <div className="word-chips">
      {shown.map((word) => (
        <span className="word-chip" key={word} data-word={word}>
          {word}
          <button type="button" className="icon-button" aria-label={t('dict.deleteWord', { word })} onClick={() => onDelete(word)}>
            <X size={12} />
          </button>
        </span>
      ))}
      {!searching && words.length > COLLAPSED_WORD_COUNT && (
        <button type="button" className="chip-button" onClick={() => setExpanded(!expanded)}>
          {expanded ? t('dict.collapse') : t('dict.expandAll', { count: words.length })}
        </button>
      )}
    </div>
  );
}

interface WordCardProps {
  testId: string;
  title: ReactNode;
  count: string;
  on: boolean;
  onSwitch(on: boolean): void;
  shownWords: string[];
  searching: boolean;
  onAdd(text: string): void;
  onDeleteWord(word: string): void;
  actions?: ReactNode;
  handle?: ReactNode;
  dropProps?: ReturnType<typeof dropTarget>;
}

function WordCard({ testId, title, count, on, onSwitch, shownWords, searching, onAdd, onDeleteWord, actions, handle, dropProps }: WordCardProps) {
  return (
    <section className={on ? 'card' : 'card dashed'} data-testid={testId} {...dropProps}>
      <div className="card-head">
        <div className="row">
          {handle}
          <h2>{title}</h2>
          <span className="muted small">{count}</span>
        </div>
        <div className="row">
          {actions}
          <Switch checked={on} onChange={onSwitch} label={typeof title === 'string' ? title : ''} />
        </div>
      </div>
      {on && (
        <div className="card-body">
          <WordInput onAdd={onAdd} />
          <WordChips words={shownWords} searching={searching} onDelete={onDeleteWord} />
        </div>
      )}
    </section>
  );
}

export interface CategoryCardProps {
  id: string;
  name: string;
  allWords: string[];
  shownWords: string[];
  activeCount: number;
  on: boolean;
  searching: boolean;
  index: number;
  count: number;
  movable: boolean;
  onMove(from: number, to: number): void;
  onSwitch(on: boolean): void;
  onAdd(text: string): void;
  onDelete(): void;
  onDeleteWord(word: string): void;
}

export function CategoryCard(p: CategoryCardProps) {
  const t = useTranslate();
  return (
    <WordCard
      {...p}
      testId={`category-${p.id}`}
      title={p.name}
      count={t('dict.customCount', { active: p.activeCount, total: p.allWords.length })}
      handle={p.movable ? <DragHandle index={p.index} count={p.count} onMove={p.onMove} label={t('dict.dragCategory')} /> : undefined}
      dropProps={p.movable ? dropTarget(p.index, p.onMove) : undefined}
      actions={
        <button type="button" className="icon-button" aria-label={t('dict.deleteTheme', { name: p.name })} title={t('dict.deleteCategory')} onClick={p.onDelete}>
          <Trash2 size={14} />
        </button>
      }
    />
  );
}

export interface BuiltinCardProps {
  label: string;
  description: string;
  allWords: string[];
  shownWords: string[];
  activeCount: number;
  on: boolean;
  searching: boolean;
  changed: boolean;
  onSwitch(on: boolean): void;
  onAdd(text: string): void;
  onReset(): void;
  onDeleteWord(word: string): void;
}

export function BuiltinSetCard(p: BuiltinCardProps) {
  const t = useTranslate();
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return;
    const timer = setTimeout(() => setArmed(false), RESET_ARM_MS);
    return () => clearTimeout(timer);
  }, [armed]);
  const reset = () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setArmed(false);
    p.onReset();
  };
  return (
    <WordCard
      {...p}
      testId="builtin-set-ai"
      title={p.label}
      count={t('dict.builtinCount', { desc: p.description, active: p.activeCount, total: p.allWords.length })}
      actions={
        <button
          type="button"
          className={armed ? 'button secondary danger' : 'icon-button'}
          data-testid="reset-builtin"
          disabled={!p.changed}
          title={p.changed ? t('dict.resetTip') : t('dict.resetTipDefault')}
          aria-label={armed ? t('dict.resetConfirm') : p.changed ? t('dict.resetTip') : t('dict.resetTipDefault')}
          onClick={reset}
        >
          {armed ? t('dict.resetConfirm') : <RotateCcw size={14} />}
        </button>
      }
    />
  );
}
