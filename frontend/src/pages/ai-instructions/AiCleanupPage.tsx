// The AI clean-up page: the switch with its key and minimum length,
// context-aware writing, the hotword glossary, the presets and the
// per-application rules. Every control stores at once; the recorder is
// told, so the next recording follows while a running one keeps its own.

import { Info } from 'lucide-react';
import { useEffect, useState } from 'react';
import { getSetting, notifyShortcutsChanged, setSetting } from '../../bridge';
import { minDurationFromInput, MIN_DURATION_LIMIT_SEC } from './aiCleanupPage';
import { toggleAiEnabled } from '../../cleanup/aiSwitch';
import { errorText } from '../../errors/errorCodes';
import { getPresetShortcuts } from '../../cleanup/presets';
import { normalizeSelectionEditPrompt, SELECTION_EDIT_PROMPT } from '../../cleanup/textContext';
import { ModalDialog } from '../../components/ModalDialog';
import { ShortcutField } from '../../components/ShortcutField';
import { useStoredSetting } from '../../components/useStoredSetting';
import { PageTitle, SwitchHead } from '../../components/SettingCard';
import { Switch } from '../../components/Switch';
import { shortcutsEquivalent } from '../../hotkeys/shortcutModel';
import { useTranslate } from '../../i18n/useTranslate';
import '../../styles/settings-pages.css';
import { reloadRecorderSettings } from '../recorderReload';
import { useAiEnabled, useServerCleanupMissing } from '../useAiEnabled';
import { AppRulesCard } from './AppRulesCard';
import { PresetsCard } from './PresetsCard';
import { SelectionEditModelPicker } from './SelectionEditModelPicker';

/** A stored setting with its loaded value; writes go straight to the store. */
function useStored<T>(key: string, fallback: T): [T, (value: T) => Promise<boolean>, boolean] {
  const setting = useStoredSetting<T>(key, fallback, (v) => (v ?? fallback) as T);
  return [setting.value ?? fallback, setting.set, setting.value !== null];
}

interface AiState {
  /** Clean-up will run: the switch is on and whoever cleans up can. */
  aiOn: boolean;
  /** The switch has been read. */
  aiLoaded: boolean;
  /** The companion server would clean up but has said it cannot. */
  unavailable: boolean;
}

function AiCleanupCard({ aiOn, aiLoaded, unavailable }: AiState) {
  const t = useTranslate();
  const [toggleKey, setToggleKey] = useStored('shortcutToggleAi', '');
  const [minSec, setMinSec, minLoaded] = useStored<number>('aiMinDurationSec', 0);
  const [minText, setMinText] = useState('');
  const [switchError, setSwitchError] = useState('');
  const flip = () => {
    setSwitchError('');
    void toggleAiEnabled().catch((e: unknown) => setSwitchError(t('writeFailed.save', { message: errorText(e) })));
  };
  useEffect(() => {
    if (minLoaded) setMinText(String(minDurationFromInput(String(minSec))));
    // Only the loaded value fills the field; later it shows what was typed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [minLoaded]);

  const checkToggleKey = async (candidate: string): Promise<string | null> => {
    const [ptt, handsFree, presets] = await Promise.all([
      getSetting<string>('shortcutPTT', 'ControlRight'),
      getSetting<string>('shortcutHandsFree', ''),
      getPresetShortcuts(),
    ]);
    if (shortcutsEquivalent(ptt, candidate)) return t('aiProofread.shortcutConflictPtt');
    if (handsFree !== '' && handsFree === candidate) return t('aiProofread.shortcutConflictHandsFree');
    if (Object.values(presets).includes(candidate)) return t('aiProofread.shortcutConflictPreset');
    return null;
  };
  const changeMin = (text: string) => {
    const stored = minDurationFromInput(text);
    // An empty field stays empty while typing; anything else shows what is stored.
    setMinText(text.trim() === '' ? '' : String(stored));
    void setMinSec(stored).then(reloadRecorderSettings);
  };
  return (
    <section className="card" data-testid="ai-cleanup-card">
      <SwitchHead
        title={<h2>{t('titleBar.aiCleanup')}</h2>}
        label={t('titleBar.aiCleanup')}
        description={
          <p className="muted small" data-testid="ai-cleanup-desc">
            {unavailable ? t('desktopTexts.serverNoCleanup') : aiOn ? t('aiProofread.onDesc') : t('aiProofread.offDesc')}
          </p>
        }
        checked={aiOn}
        disabled={unavailable}
        pending={!aiLoaded}
        onChange={flip}
        testId="ai-cleanup-switch"
      />
      {switchError && (
        <p className="field-error" role="alert" data-testid="ai-cleanup-error">
          {switchError}
        </p>
      )}
      <div className="card-body">
        <ShortcutField
          value={toggleKey}
          label={t('aiProofread.shortcutLabel')}
          description={t('aiProofread.shortcutDesc')}
          comboOnly
          allowMouseShortcut
          validate={checkToggleKey}
          onChange={(next) => void setToggleKey(next).then(notifyShortcutsChanged)}
        />
        <div className="card-head">
          <div>
            <div className="row">
              <label className="field-label" htmlFor="ai-min-duration">
                {t('aiProofread.minDurationLabel')}
              </label>
              {aiOn && (
                <span className="badge">{minSec > 0 ? t('aiProofread.minDurationActiveHint', { seconds: minSec }) : t('aiProofread.minDurationDefaultHint')}</span>
              )}
            </div>
            <div className="field-description">{aiOn ? t('aiProofread.minDurationDesc') : t('aiProofread.minDurationDisabled')}</div>
          </div>
          <div className="row">
            <input
              id="ai-min-duration"
              data-testid="min-duration"
              className="text-input min-duration-input"
              type="number"
              min={0}
              max={MIN_DURATION_LIMIT_SEC}
              step={1}
              placeholder={t('aiProofread.minDurationOff')}
              disabled={!aiOn || !minLoaded}
              value={aiOn ? minText : ''}
              onChange={(e) => changeMin(e.target.value)}
            />
            <span className="muted">{t('aiProofread.seconds')}</span>
          </div>
        </div>
      </div>
    </section>
  );
}

function SelectionPromptDialog({ onClose }: { onClose(): void }) {
  const t = useTranslate();
  const [text, setText] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    void getSetting<unknown>('contextSelectionEditPrompt', SELECTION_EDIT_PROMPT).then((v) => setText(normalizeSelectionEditPrompt(v)));
  }, []);
  const [error, setError] = useState('');
  // A refused write keeps the dialog open with the text as typed, and says why.
  const store = async (value: string, close: boolean) => {
    setSaving(true);
    setError('');
    try {
      await setSetting('contextSelectionEditPrompt', value);
    } catch (e) {
      setError(t('writeFailed.save', { message: errorText(e) }));
      return;
    } finally {
      setSaving(false);
    }
    await reloadRecorderSettings();
    if (close) onClose();
    else setText(value);
  };
  return (
    <ModalDialog title={t('settings.contextAware.promptTitle')} onClose={onClose} locked={saving} width="lg" testId="selection-prompt">
      <p className="muted small">{t('settings.contextAware.promptDesc')}</p>
      <textarea className="text-area" rows={14} aria-label={t('settings.contextAware.promptEditorAria')} disabled={text === null} value={text ?? ''} onChange={(e) => setText(e.target.value)} />
      {error && (
        <p className="field-error" role="alert" data-testid="selection-prompt-error">
          {error}
        </p>
      )}
      <div className="modal-buttons">
        <button type="button" className="button secondary" disabled={saving || text === SELECTION_EDIT_PROMPT} onClick={() => void store(SELECTION_EDIT_PROMPT, false)}>
          {t('settings.contextAware.resetPrompt')}
        </button>
        <button type="button" className="button secondary" disabled={saving} onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button primary" disabled={saving || (text ?? '').trim() === ''} onClick={() => void store((text ?? '').trim(), true)}>
          {saving ? t('settings.contextAware.savingPrompt') : t('common.save')}
        </button>
      </div>
    </ModalDialog>
  );
}

function ContextAwarenessCard({ aiOn, aiLoaded }: AiState) {
  const t = useTranslate();
  const [on, setOn, loaded] = useStored('contextAwareWritingEnabled', false);
  const [promptOpen, setPromptOpen] = useState(false);
  const info = [t('settings.contextAware.infoFunction'), t('settings.contextAware.infoUsage'), t('settings.contextAware.infoPrinciple')].join('\n');
  return (
    <section className="card" data-testid="context-card">
      <div className="card-head">
        <div>
          <div className="row">
            <h2>{t('settings.contextAware.title')}</h2>
            <span title={info} aria-label={t('settings.contextAware.infoAria')} role="img">
              <Info size={14} />
            </span>
          </div>
          {aiOn ? (
            <>
              <p className="muted small">{t('settings.contextAware.descContinue')}</p>
              <p className="muted small">{t('settings.contextAware.descSelection')}</p>
            </>
          ) : (
            <p className="muted small">{t('aiInstructions.requiresAiCleanup')}</p>
          )}
          <button type="button" className="chip-button" onClick={() => setPromptOpen(true)}>
            {t('settings.contextAware.editPrompt')}
          </button>
        </div>
        <Switch checked={on && aiOn} disabled={!aiOn} pending={!loaded || !aiLoaded} label={t('settings.contextAware.title')} onChange={(next) => void setOn(next).then(reloadRecorderSettings)} testId="context-switch" />
      </div>
      {on && aiOn && (
        <div className="card-body">
          <SelectionEditModelPicker />
        </div>
      )}
      {promptOpen && <SelectionPromptDialog onClose={() => setPromptOpen(false)} />}
    </section>
  );
}

function HotwordInjectionCard({ aiOn, aiLoaded }: AiState) {
  const t = useTranslate();
  const [on, setOn, loaded] = useStored('injectHotwordsToPrompt', false);
  return (
    <section className="card" data-testid="hotword-inject-card">
      <SwitchHead
        title={<h2>{t('hotwordInject.title')}</h2>}
        label={t('hotwordInject.title')}
        description={<p className="muted small">{aiOn ? t('hotwordInject.desc') : t('aiInstructions.requiresAiCleanup')}</p>}
        checked={on && aiOn}
        disabled={!aiOn}
        pending={!loaded || !aiLoaded}
        onChange={(next) => void setOn(next).then(reloadRecorderSettings)}
        testId="hotword-inject-switch"
      />
    </section>
  );
}

export function AiCleanupPage() {
  const t = useTranslate();
  const ai = useAiEnabled();
  const unavailable = useServerCleanupMissing();
  const state: AiState = { aiOn: ai.enabled && !unavailable, aiLoaded: ai.loaded, unavailable };
  return (
    <div className="page settings-page" data-testid="ai-instructions-page">
      <PageTitle title={t('nav.aiInstructions')} subtitle={t('aiInstructions.subtitle')} />
      <AiCleanupCard {...state} />
      <ContextAwarenessCard {...state} />
      <HotwordInjectionCard {...state} />
      <PresetsCard />
      <AppRulesCard />
    </div>
  );
}
