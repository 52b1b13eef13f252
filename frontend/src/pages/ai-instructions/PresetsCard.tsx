// The clean-up presets: pick the active one, edit built-ins (kept as
// overrides that can be restored), create, reorder and delete custom ones,
// give any of them a key combination, and choose the built-ins' language.

import { Pencil, Plus, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { getSetting } from '../../bridge';
import { deletePresetAction, switchBuiltinPromptLanguage } from './aiCleanupPage';
import {
  ActivePresetIndicator,
  builtinPresetDescKey,
  builtinPresetNameKey,
  builtinPresetsFor,
  getActivePresetId,
  getBuiltinPromptLanguage,
  getPresetShortcuts,
  isBuiltinPresetId,
  listPromptPresets,
  movePromptPreset,
  savePromptPreset,
  setActivePresetId,
  setPresetShortcut,
  type BuiltinPromptLanguage,
  type PresetShortcuts,
  type PromptPreset,
} from '../../cleanup/presets';
import { DragHandle, dropTarget } from '../../components/DragHandle';
import { ShortcutField } from '../../components/ShortcutField';
import { RefusalLine } from '../../components/SettingCard';
import { refusalText, useStoredValue } from '../../components/useStoredSetting';
import { shortcutDisplayParts } from '../../hotkeys/shortcutModel';
import { useTranslate } from '../../i18n/useTranslate';
import { reloadRecorderSettings } from '../recorderReload';

interface Editor {
  preset: PromptPreset;
  isNew: boolean;
  accelerator: string;
  error: string;
}

export const presetDisplayName = (preset: PromptPreset, t: (key: string) => string) =>
  isBuiltinPresetId(preset.id) ? t(builtinPresetNameKey(preset.id)) : preset.name;

export function PresetsCard() {
  const t = useTranslate();
  // The built-ins' language follows the one rule for stored choices: a pick
  // made while the first read is on its way is not undone when it lands.
  const shownBefore = useRef<BuiltinPromptLanguage>('zh-CN');
  const stored = useStoredValue<BuiltinPromptLanguage>('ai.builtinPromptLanguage', {
    load: getBuiltinPromptLanguage,
    save: (to) => switchBuiltinPromptLanguage(shownBefore.current, to),
  });
  const language = stored.value ?? 'zh-CN';
  shownBefore.current = language;
  const [presets, setPresets] = useState<PromptPreset[]>([]);
  const [shortcuts, setShortcuts] = useState<PresetShortcuts>({});
  // The active preset is a stored choice like any other: a pick shows at
  // once, and a refused one shows the stored preset again and says why.
  const active = useStoredValue<string>('activePresetId', { load: getActivePresetId, save: setActivePresetId, after: reloadRecorderSettings });
  const activeId = active.value ?? ActivePresetIndicator.get().id;
  const [editor, setEditor] = useState<Editor | null>(null);
  // Why the last change to the list (a reorder, a delete) was not stored.
  const [listError, setListError] = useState('');

  const reload = async () => {
    const listed = await listPromptPresets(language);
    setPresets(listed);
    await reloadRecorderSettings();
    return listed;
  };

  // The title bar's tip names what the list shows.
  const activeName = presets.find((p) => p.id === active.value)?.name;
  useEffect(() => {
    if (active.value !== null && activeName !== undefined) ActivePresetIndicator.set(active.value, activeName);
  }, [active.value, activeName]);
  // A preset key switched it: read what it stored.
  const shownId = useRef(activeId);
  shownId.current = activeId;
  useEffect(() => ActivePresetIndicator.subscribe((v) => v.id !== shownId.current && active.reload()), [active]);

  useEffect(() => {
    let live = true;
    getPresetShortcuts().then(
      (keys) => live && setShortcuts(keys),
      (error: unknown) => console.warn('[AIInstructionsPage] presets unreadable:', error),
    );
    return () => {
      live = false;
    };
  }, []);

  // The list shows the built-ins in the language shown, once it is known.
  useEffect(() => {
    if (stored.value === null) return;
    let live = true;
    setEditor(null);
    listPromptPresets(stored.value).then(
      (listed) => live && setPresets(listed),
      (error: unknown) => console.warn('[AIInstructionsPage] presets unreadable:', error),
    );
    return () => {
      live = false;
    };
  }, [stored.value]);

  const select = (preset: PromptPreset) => void active.set(preset.id);

  const switchLanguage = (to: BuiltinPromptLanguage) => {
    if (to !== language) void stored.set(to);
  };

  const save = async () => {
    if (!editor) return;
    try {
      await savePromptPreset(editor.preset);
      if ((shortcuts[editor.preset.id] ?? '') !== editor.accelerator) setShortcuts(await setPresetShortcut(editor.preset.id, editor.accelerator));
      await reload();
      setEditor(null);
      await ActivePresetIndicator.refresh();
    } catch (error) {
      setEditor({ ...editor, error: refusalText(error) });
    }
  };

  // The list shows what is stored afterwards, whether the change was stored or not.
  const changeList = async (change: () => Promise<unknown>) => {
    setListError('');
    try {
      await change();
    } catch (error) {
      setListError(refusalText(error));
    }
    setShortcuts(await getPresetShortcuts().catch(() => shortcuts));
    await reload().catch(() => undefined);
    active.reload();
  };
  const remove = (preset: PromptPreset) => changeList(() => deletePresetAction(preset.id));

  const customs = presets.filter((p) => !isBuiltinPresetId(p.id));
  const move = (from: number, to: number) => changeList(() => movePromptPreset(from, to));

  const conflictCheck = async (candidate: string): Promise<string | null> => {
    const [ptt, handsFree] = await Promise.all([getSetting<string>('shortcutPTT', 'ControlRight'), getSetting<string>('shortcutHandsFree', '')]);
    if (candidate === ptt) return t('aiInstructions.conflictPtt');
    if (candidate !== '' && candidate === handsFree) return t('aiInstructions.conflictHandsFree');
    return null;
  };

  const missingName = editor ? editor.preset.name.trim() === '' : false;
  const missingPrompt = editor ? editor.preset.systemPrompt.trim() === '' : false;
  const editPreset = (patch: Partial<PromptPreset>) => editor && setEditor({ ...editor, preset: { ...editor.preset, ...patch }, error: '' });

  return (
    <section className="card" data-testid="presets-card">
      <div className="card-head">
        <h2 title={t('promptPreset.desc')}>{t('promptPreset.title')}</h2>
        <div className="row">
          <label className="small muted" htmlFor="preset-language">
            {t('promptPreset.promptLanguage')}
          </label>
          <select
            id="preset-language"
            data-testid="preset-language"
            className="select-input"
            value={language}
            onChange={(e) => switchLanguage(e.target.value === 'en' ? 'en' : 'zh-CN')}
          >
            <option value="zh-CN">{t('promptPreset.languageZh')}</option>
            <option value="en">{t('promptPreset.languageEn')}</option>
          </select>
          {stored.error && <span className="field-error" role="alert" data-testid="preset-language-error">{stored.error}</span>}
          <button
            type="button"
            className="button secondary"
            data-testid="new-preset"
            onClick={() => setEditor({ preset: { id: Date.now().toString(36), name: '', systemPrompt: '' }, isNew: true, accelerator: '', error: '' })}
          >
            <Plus size={14} /> {t('promptPreset.new')}
          </button>
        </div>
      </div>
      <RefusalLine text={active.error || listError} testId="preset-error" />
      <div className="card-body">
        {editor && (
          <div className="card" data-testid="preset-editor">
            <h2>{editor.isNew ? t('promptPreset.createTitle') : t('promptPreset.editTitle', { name: presetDisplayName(editor.preset, t) })}</h2>
            <div className="card-body">
              <label className="field-label" htmlFor="preset-name">
                {t('promptPreset.name')}
              </label>
              <input
                id="preset-name"
                className="text-input"
                autoFocus={!isBuiltinPresetId(editor.preset.id)}
                readOnly={isBuiltinPresetId(editor.preset.id)}
                value={isBuiltinPresetId(editor.preset.id) ? t(builtinPresetNameKey(editor.preset.id)) : editor.preset.name}
                placeholder={t('promptPreset.namePlaceholder')}
                onChange={(e) => editPreset({ name: e.target.value })}
              />
              {editor.isNew && (
                <>
                  <label className="field-label" htmlFor="preset-template">
                    {t('promptPreset.template')}
                  </label>
                  <select
                    id="preset-template"
                    className="select-input"
                    defaultValue=""
                    onChange={(e) => {
                      const source = presets.find((p) => p.id === e.target.value);
                      editPreset({ systemPrompt: source?.systemPrompt ?? '' });
                    }}
                  >
                    <option value="">{t('promptPreset.noTemplate')}</option>
                    {presets.map((p) => (
                      <option key={p.id} value={p.id}>
                        {isBuiltinPresetId(p.id) ? t('promptPreset.builtinSuffix', { name: presetDisplayName(p, t) }) : p.name}
                      </option>
                    ))}
                  </select>
                  <div className="field-description">{t('promptPreset.templateHint')}</div>
                </>
              )}
              <label className="field-label" htmlFor="preset-prompt">
                {t('promptPreset.systemPrompt')}
              </label>
              <div className="field-description">{t('promptPreset.systemPromptHint')}</div>
              <textarea
                id="preset-prompt"
                className="text-area"
                rows={8}
                value={editor.preset.systemPrompt}
                placeholder={t('promptPreset.systemPromptPlaceholder')}
                onChange={(e) => editPreset({ systemPrompt: e.target.value })}
              />
              <ShortcutField
                value={editor.accelerator}
                label={t('promptPreset.shortcut')}
                description={t('promptPreset.shortcutHint')}
                comboOnly
                validate={conflictCheck}
                onChange={(accelerator) => setEditor({ ...editor, accelerator })}
              />
              {(missingName || missingPrompt) && (
                <div className="field-warning">
                  {missingName && missingPrompt ? t('promptPreset.missingBoth') : missingName ? t('promptPreset.missingName') : t('promptPreset.missingPrompt')}
                </div>
              )}
              {editor.error && <div className="field-error" role="alert" data-testid="preset-save-error">{editor.error}</div>}
              <div className="modal-buttons">
                {isBuiltinPresetId(editor.preset.id) && (
                  <button
                    type="button"
                    className="button secondary"
                    onClick={() => {
                      const builtin = builtinPresetsFor(editor.preset.builtinPromptLanguage ?? language).find((p) => p.id === editor.preset.id);
                      if (builtin) editPreset({ systemPrompt: builtin.systemPrompt });
                    }}
                  >
                    {t('promptPreset.restoreDefault')}
                  </button>
                )}
                <button type="button" className="button secondary" onClick={() => setEditor(null)}>
                  {t('promptPreset.cancel')}
                </button>
                <button type="button" className="button primary" data-testid="save-preset" disabled={missingName || missingPrompt} onClick={() => void save()}>
                  {t('promptPreset.save')}
                </button>
              </div>
            </div>
          </div>
        )}
        {presets.map((preset) => {
          const builtin = isBuiltinPresetId(preset.id);
          const customIndex = customs.indexOf(preset);
          const keys = shortcutDisplayParts(shortcuts[preset.id]).join('+');
          return (
            <div
              key={preset.id}
              className={preset.id === activeId ? 'list-row selected' : 'list-row'}
              data-testid="preset-row"
              data-preset-id={preset.id}
              role="radio"
              aria-checked={preset.id === activeId}
              tabIndex={0}
              onClick={() => select(preset)}
              {...(!builtin && customs.length >= 2 ? dropTarget(customIndex, (a, b) => void move(a, b)) : {})}
            >
              {!builtin && customs.length >= 2 && <DragHandle index={customIndex} count={customs.length} onMove={(a, b) => void move(a, b)} label={t('promptPreset.drag')} />}
              <input type="radio" readOnly checked={preset.id === activeId} tabIndex={-1} aria-hidden />
              <div className="grow">
                <div className="row">
                  <strong>{presetDisplayName(preset, t)}</strong>
                  {builtin && <span className="tag">{t('promptPreset.builtin')}</span>}
                  {preset.builtinPromptUpdateAvailable ? (
                    <span className="tag warn">{t('promptPreset.updateAvailable')}</span>
                  ) : (
                    preset.builtinPromptModified && <span className="tag">{t('promptPreset.modified')}</span>
                  )}
                  {keys && <kbd className="key-chip" data-testid="preset-shortcut">{keys}</kbd>}
                </div>
                {builtin && <div className="muted small">{t(builtinPresetDescKey(preset.id))}</div>}
              </div>
              <button
                type="button"
                className="icon-button"
                aria-label={t('promptPreset.edit')}
                data-testid="edit-preset"
                onClick={(e) => {
                  e.stopPropagation();
                  setEditor({ preset: { ...preset }, isNew: false, accelerator: shortcuts[preset.id] ?? '', error: '' });
                }}
              >
                <Pencil size={14} />
              </button>
              {!builtin && (
                <button
                  type="button"
                  className="icon-button"
                  aria-label={t('promptPreset.delete')}
                  onClick={(e) => {
                    e.stopPropagation();
                    void remove(preset);
                  }}
                >
                  <Trash2 size={14} />
                </button>
              )}
            </div>
          );
        })}
      </div>
    </section>
  );
}
