// The AI clean-up page: the switch with its key and minimum length,
// context-aware writing, the hotword glossary, the presets and the
// per-application rules. Every control stores at once; the recorder is
// told, so the next recording follows while a running one keeps its own.

import { Info } from 'lucide-react';
import { useState } from 'react';
import { getSetting, notifyShortcutsChanged } from '../../bridge';
import { minDurationFromInput, MIN_DURATION_LIMIT_SEC } from './aiCleanupPage';
import { toggleAiEnabled } from '../../cleanup/aiSwitch';
import { getPresetShortcuts } from '../../cleanup/presets';
import { normalizeSelectionEditPrompt, SELECTION_EDIT_PROMPT } from '../../cleanup/textContext';
import { ModalDialog } from '../../components/ModalDialog';
import { ShortcutField } from '../../components/ShortcutField';
import { useStoredSetting } from '../../components/useStoredSetting';
import { PageTitle, RefusalLine, SwitchHead } from '../../components/SettingCard';
import { Switch } from '../../components/Switch';
import { shortcutsEquivalent } from '../../hotkeys/shortcutModel';
import { useTranslate } from '../../i18n/useTranslate';
import '../../styles/settings-pages.css';
import { reloadRecorderSettings } from '../recorderReload';
import { useAiEnabled, useServerCleanupMissing } from '../useAiEnabled';
import { AppRulesCard } from './AppRulesCard';
import { PresetsCard } from './PresetsCard';
import { SelectionEditModelPicker } from './SelectionEditModelPicker';

const readText = (v: unknown) => (typeof v === 'string' ? v : '');
const readFlag = (v: unknown) => v === true;
const readSeconds = (v: unknown) => minDurationFromInput(String(v ?? 0));

interface AiState {
  /** Clean-up will run: the switch is on and whoever cleans up can. */
  aiOn: boolean;
  /** The switch has been read. */
  aiLoaded: boolean;
  /** The companion server would clean up but has said it cannot. */
  unavailable: boolean;
  /** Why the last flip of the switch, from anywhere, was not stored. */
  refusal: string;
}

function AiCleanupCard({ aiOn, aiLoaded, unavailable, refusal }: AiState) {
  const t = useTranslate();
  const toggleKey = useStoredSetting('shortcutToggleAi', '', readText, notifyShortcutsChanged);
  const minSec = useStoredSetting<number>('aiMinDurationSec', 0, readSeconds, reloadRecorderSettings);
  const minLoaded = minSec.value !== null;
  // What the field shows: the stored value, or what is being typed over it.
  const [typed, setTyped] = useState<string | null>(null);
  const flip = () => void toggleAiEnabled().catch(() => undefined);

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
    const next = minDurationFromInput(text);
    // An empty field stays empty while typing; anything else shows what is stored.
    setTyped(text.trim() === '' ? '' : null);
    void minSec.set(next).then((stored) => stored || setTyped(null));
  };
  const minText = typed ?? (minSec.value === null ? '' : String(minSec.value));
  const seconds = minSec.value ?? 0;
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
      <RefusalLine text={refusal} testId="ai-cleanup-error" />
      <div className="card-body">
        <ShortcutField
          value={toggleKey.value ?? ''}
          label={t('aiProofread.shortcutLabel')}
          description={t('aiProofread.shortcutDesc')}
          comboOnly
          allowMouseShortcut
          validate={checkToggleKey}
          onChange={(next) => void toggleKey.set(next)}
        />
        <RefusalLine text={toggleKey.error} testId="toggle-key-error" />
        <div className="card-head">
          <div>
            <div className="row">
              <label className="field-label" htmlFor="ai-min-duration">
                {t('aiProofread.minDurationLabel')}
              </label>
              {aiOn && (
                <span className="badge">{seconds > 0 ? t('aiProofread.minDurationActiveHint', { seconds }) : t('aiProofread.minDurationDefaultHint')}</span>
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
        <RefusalLine text={minSec.error} testId="min-duration-error" />
      </div>
    </section>
  );
}

function SelectionPromptDialog({ onClose }: { onClose(): void }) {
  const t = useTranslate();
  const prompt = useStoredSetting('contextSelectionEditPrompt', SELECTION_EDIT_PROMPT, normalizeSelectionEditPrompt, reloadRecorderSettings);
  // The text being edited, filled once from the store; a refused save keeps it as typed.
  const [draft, setDraft] = useState<string | null>(null);
  const text = draft ?? prompt.value;
  const [saving, setSaving] = useState(false);
  const error = prompt.error;
  const store = async (value: string, close: boolean) => {
    setSaving(true);
    const stored = await prompt.set(value);
    setSaving(false);
    if (!stored) return;
    if (close) onClose();
    else setDraft(value);
  };
  return (
    <ModalDialog title={t('settings.contextAware.promptTitle')} onClose={onClose} locked={saving} width="lg" testId="selection-prompt">
      <p className="muted small">{t('settings.contextAware.promptDesc')}</p>
      <textarea className="text-area" rows={14} aria-label={t('settings.contextAware.promptEditorAria')} disabled={text === null} value={text ?? ''} onChange={(e) => setDraft(e.target.value)} />
      <RefusalLine text={error} testId="selection-prompt-error" />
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
  const setting = useStoredSetting('contextAwareWritingEnabled', false, readFlag, reloadRecorderSettings);
  const on = setting.value === true;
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
        <Switch checked={on && aiOn} disabled={!aiOn} pending={setting.value === null || !aiLoaded} label={t('settings.contextAware.title')} onChange={(next) => void setting.set(next)} testId="context-switch" />
      </div>
      <RefusalLine text={setting.error} testId="context-error" />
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
  const setting = useStoredSetting('injectHotwordsToPrompt', false, readFlag, reloadRecorderSettings);
  const on = setting.value === true;
  return (
    <section className="card" data-testid="hotword-inject-card">
      <SwitchHead
        title={<h2>{t('hotwordInject.title')}</h2>}
        label={t('hotwordInject.title')}
        description={<p className="muted small">{aiOn ? t('hotwordInject.desc') : t('aiInstructions.requiresAiCleanup')}</p>}
        checked={on && aiOn}
        disabled={!aiOn}
        pending={setting.value === null || !aiLoaded}
        onChange={(next) => void setting.set(next)}
        testId="hotword-inject-switch"
      />
      <RefusalLine text={setting.error} testId="hotword-inject-error" />
    </section>
  );
}

export function AiCleanupPage() {
  const t = useTranslate();
  const ai = useAiEnabled();
  const unavailable = useServerCleanupMissing();
  const state: AiState = { aiOn: ai.enabled && !unavailable, aiLoaded: ai.loaded, unavailable, refusal: ai.refusal };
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
