// Per-application rules: a preset and extra instructions for the program
// in front. Rules match from the top; each card edits its own copy until
// saved.

import { ChevronDown, ChevronRight, Plus } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { getActiveAppContext } from '../../bridge';
import { APP_DETECT_COUNTDOWN_SEC, detectedApp, reconcileRuleDrafts, ruleDraftChanged, splitProcessNames } from './aiCleanupPage';
import {
  createAppRule,
  deleteAppRule,
  loadAppPromptRules,
  moveAppRule,
  resetAppRule,
  saveAppPromptRules,
  setAppRuleEnabled,
  updateAppRule,
  type AppPromptRule,
} from '../../cleanup/appRules';
import { listPromptPresets, type PromptPreset } from '../../cleanup/presets';
import { DragHandle, dropTarget } from '../../components/DragHandle';
import { RefusalLine } from '../../components/SettingCard';
import { Switch } from '../../components/Switch';
import { useStoredValue } from '../../components/useStoredSetting';
import { useTranslate } from '../../i18n/useTranslate';
import { reloadRecorderSettings } from '../recorderReload';
import { presetDisplayName } from './PresetsCard';

type Detect = { kind: 'idle' } | { kind: 'counting'; seconds: number } | { kind: 'missing' } | { kind: 'self' } | { kind: 'failed' } | { kind: 'found'; processName: string; windowTitle: string };

function PresetSelect({ value, presets, onChange, id }: { value: string; presets: PromptPreset[]; onChange(id: string): void; id: string }) {
  const t = useTranslate();
  return (
    <select id={id} className="select-input" value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{t('appPrompt.inheritGlobal')}</option>
      {presets.map((p) => (
        <option key={p.id} value={p.id}>
          {presetDisplayName(p, t)}
        </option>
      ))}
    </select>
  );
}

function NewRuleForm({ presets, onAdd, onCancel }: { presets: PromptPreset[]; onAdd(input: { name: string; processNames: string[]; presetId?: string; promptAppend: string }): void; onCancel(): void }) {
  const t = useTranslate();
  const [name, setName] = useState('');
  const [process, setProcess] = useState('');
  const [presetId, setPresetId] = useState('');
  const [append, setAppend] = useState('');
  const [detect, setDetect] = useState<Detect>({ kind: 'idle' });
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  useEffect(() => () => void (timer.current && clearInterval(timer.current)), []);

  const startDetect = () => {
    if (timer.current) return;
    let seconds = APP_DETECT_COUNTDOWN_SEC;
    setDetect({ kind: 'counting', seconds });
    timer.current = setInterval(() => {
      seconds -= 1;
      if (seconds > 0) {
        setDetect({ kind: 'counting', seconds });
        return;
      }
      clearInterval(timer.current!);
      timer.current = null;
      getActiveAppContext()
        .then((context) => {
          const outcome = detectedApp(context);
          if (outcome.kind === 'found') setProcess(outcome.processName);
          setDetect(outcome);
        })
        .catch(() => setDetect({ kind: 'failed' }));
    }, 1000);
  };

  const hint = (() => {
    switch (detect.kind) {
      case 'idle':
        return t('appPrompt.detectHint', { seconds: APP_DETECT_COUNTDOWN_SEC });
      case 'counting':
        return t('appPrompt.switchHint');
      case 'missing':
        return t('appPrompt.detectMissing');
      case 'self':
        return t('appPrompt.detectVokra');
      case 'failed':
        return t('appPrompt.detectFailed');
      case 'found':
        return [t('appPrompt.detectFound', { process: detect.processName }), detect.windowTitle ? t('appPrompt.detectTitle', { title: detect.windowTitle }) : '']
          .filter(Boolean)
          .join(' · ');
    }
  })();

  return (
    <div className="card" data-testid="new-rule-form">
      <div className="card-body">
        <label className="field-label" htmlFor="rule-name">
          {t('appPrompt.appName')}
        </label>
        <input id="rule-name" className="text-input" value={name} placeholder={t('appPrompt.appNamePlaceholder')} onChange={(e) => setName(e.target.value)} />
        <label className="field-label" htmlFor="rule-process">
          {t('appPrompt.processName')}
        </label>
        <div className="row">
          <input id="rule-process" className="text-input grow" value={process} placeholder={t('appPrompt.processPlaceholder')} onChange={(e) => setProcess(e.target.value)} />
          <button type="button" className="button secondary" data-testid="detect-app" disabled={detect.kind === 'counting'} onClick={startDetect}>
            {detect.kind === 'counting' ? t('appPrompt.detectCountdown', { seconds: detect.seconds }) : t('appPrompt.detectCurrent')}
          </button>
        </div>
        <div className="field-description" data-testid="detect-hint" data-detect={detect.kind}>
          {hint}
        </div>
        <label className="field-label" htmlFor="rule-preset">
          {t('appPrompt.basePreset')}
        </label>
        <PresetSelect id="rule-preset" value={presetId} presets={presets} onChange={setPresetId} />
        <label className="field-label" htmlFor="rule-append">
          {t('appPrompt.appendPrompt')}
        </label>
        <textarea id="rule-append" className="text-area" rows={2} value={append} placeholder={t('appPrompt.appendPlaceholderNew')} onChange={(e) => setAppend(e.target.value)} />
        <div className="modal-buttons">
          <button type="button" className="button secondary" onClick={onCancel}>
            {t('appPrompt.cancel')}
          </button>
          <button
            type="button"
            className="button primary"
            data-testid="add-rule"
            disabled={name.trim() === '' || process.trim() === ''}
            onClick={() => onAdd({ name: name.trim(), processNames: splitProcessNames(process), presetId: presetId || undefined, promptAppend: append.trim() })}
          >
            {t('appPrompt.add')}
          </button>
        </div>
      </div>
    </div>
  );
}

function matcherSummary(rule: AppPromptRule, t: ReturnType<typeof useTranslate>): string {
  const m = rule.matcher;
  if (m.processNames.length > 0) return t('appPrompt.matcherProcess', { names: m.processNames.join(', ') });
  return [
    m.windowTitleIncludes.length > 0 ? t('appPrompt.matcherWindow', { title: m.windowTitleIncludes.join(', ') }) : '',
    m.windowClasses.length > 0 ? t('appPrompt.matcherClass', { className: m.windowClasses.join(', ') }) : '',
    m.automationIds.length > 0 ? t('appPrompt.matcherControl', { control: m.automationIds.join(', ') }) : '',
  ]
    .filter(Boolean)
    .join(' | ');
}

export function AppRulesCard() {
  const t = useTranslate();
  // The stored rules: a change shows at once, and a refused one shows the
  // stored rules again and says why.
  const stored = useStoredValue<AppPromptRule[]>('appPromptRules', { load: loadAppPromptRules, save: saveAppPromptRules, after: reloadRecorderSettings });
  const rules = stored.value ?? [];
  const [drafts, setDrafts] = useState<Record<string, AppPromptRule>>({});
  const [processTexts, setProcessTexts] = useState<Record<string, string>>({});
  const [presets, setPresets] = useState<PromptPreset[]>([]);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [formOpen, setFormOpen] = useState(false);
  const [pendingDelete, setPendingDelete] = useState('');
  const [saving, setSaving] = useState('');
  const current = useRef<AppPromptRule[]>([]);

  // The cards' edited copies follow whatever list shows (a change, a refusal, a read).
  useEffect(() => {
    const previous = current.current;
    current.current = rules;
    setDrafts((d) => reconcileRuleDrafts(previous, rules, d));
    // Only a new list matters; `rules` is a new array only then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored.value]);

  useEffect(() => {
    let live = true;
    void listPromptPresets().then((listed) => live && setPresets(listed), () => undefined);
    return () => {
      live = false;
    };
  }, []);

  const commit = (next: AppPromptRule[]) => stored.set(next);

  const move = (from: number, to: number) => void commit(moveAppRule(current.current, from, to));
  const draftOf = (rule: AppPromptRule) => drafts[rule.id] ?? rule;
  const editDraft = (rule: AppPromptRule, patch: Partial<AppPromptRule>) => setDrafts({ ...drafts, [rule.id]: { ...draftOf(rule), ...patch } });

  return (
    <section className="card" data-testid="app-rules-card">
      <div className="card-head">
        <div>
          <h2 title={`${t('appPrompt.desc')}\n${t('appPrompt.orderHint')}`}>{t('appPrompt.title')}</h2>
          <p className="muted small">{t('appPrompt.shortDesc')}</p>
        </div>
        {!formOpen && (
          <button type="button" className="button secondary" data-testid="new-rule" onClick={() => setFormOpen(true)}>
            <Plus size={14} /> {t('appPrompt.newRule')}
          </button>
        )}
      </div>
      <RefusalLine text={stored.error} testId="app-rules-error" />
      <div className="card-body">
        {formOpen && (
          <NewRuleForm
            presets={presets}
            onCancel={() => setFormOpen(false)}
            // A refused rule leaves the form as typed, to try again.
            onAdd={(input) => void commit(createAppRule(current.current, input)).then((done) => done && setFormOpen(false))}
          />
        )}
        {rules.map((rule, index) => {
          const draft = draftOf(rule);
          const open = expanded.has(rule.id);
          const name = rule.builtin ? t(`builtinApp.${rule.id}`) : rule.name;
          return (
            <div key={rule.id} className="list-row" style={{ flexDirection: 'column', alignItems: 'stretch' }} data-testid="rule-card" data-rule-id={rule.id} {...(rules.length >= 2 ? dropTarget(index, move) : {})}>
              <div className="row">
                {rules.length >= 2 && <DragHandle index={index} count={rules.length} onMove={move} label={t('appPrompt.drag')} />}
                <button
                  type="button"
                  className="icon-button row grow"
                  style={{ justifyContent: 'flex-start' }}
                  aria-expanded={open}
                  onClick={() => {
                    const next = new Set(expanded);
                    if (open) next.delete(rule.id);
                    else next.add(rule.id);
                    setExpanded(next);
                  }}
                >
                  {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
                  <strong>{name}</strong>
                  <span className="tag">{rule.builtin ? t('appPrompt.builtin') : t('appPrompt.custom')}</span>
                  <span className="muted small">{matcherSummary(rule, t)}</span>
                </button>
                <Switch checked={rule.enabled} label={name} onChange={(on) => void commit(setAppRuleEnabled(current.current, rule.id, on))} testId="rule-switch" />
              </div>
              {open && (
                <div className="card-body">
                  {!rule.builtin && (
                    <>
                      <label className="field-label" htmlFor={`rule-process-${rule.id}`}>
                        {t('appPrompt.processName')}
                      </label>
                      <input
                        id={`rule-process-${rule.id}`}
                        className="text-input"
                        value={processTexts[rule.id] ?? draft.matcher.processNames.join(', ')}
                        onChange={(e) => {
                          setProcessTexts({ ...processTexts, [rule.id]: e.target.value });
                          editDraft(rule, { matcher: { ...draft.matcher, processNames: splitProcessNames(e.target.value) } });
                        }}
                      />
                    </>
                  )}
                  <label className="field-label" htmlFor={`rule-preset-${rule.id}`}>
                    {t('appPrompt.basePreset')}
                  </label>
                  <PresetSelect
                    id={`rule-preset-${rule.id}`}
                    value={draft.presetId ?? ''}
                    presets={presets}
                    onChange={(id) => {
                      const next = { ...draft };
                      if (id) next.presetId = id;
                      else delete next.presetId;
                      setDrafts({ ...drafts, [rule.id]: next });
                    }}
                  />
                  <label className="field-label" htmlFor={`rule-append-${rule.id}`}>
                    {t('appPrompt.appendPrompt')}
                  </label>
                  <textarea
                    id={`rule-append-${rule.id}`}
                    className="text-area"
                    style={{ minHeight: '2.25rem', maxHeight: '7rem' }}
                    value={draft.promptAppend}
                    placeholder={t('appPrompt.appendPlaceholder')}
                    onChange={(e) => editDraft(rule, { promptAppend: e.target.value })}
                  />
                  <div className="modal-buttons">
                    {rule.builtin ? (
                      <button type="button" className="button secondary" onClick={() => void commit(resetAppRule(current.current, rule.id))}>
                        {t('appPrompt.restoreDefault')}
                      </button>
                    ) : pendingDelete === rule.id ? (
                      <>
                        <button type="button" className="button secondary danger" onClick={() => void commit(deleteAppRule(current.current, rule.id)).then((done) => done && setPendingDelete(''))}>
                          {t('appPrompt.confirmDelete')}
                        </button>
                        <button type="button" className="button secondary" onClick={() => setPendingDelete('')}>
                          {t('appPrompt.cancel')}
                        </button>
                      </>
                    ) : (
                      <button type="button" className="button secondary danger" onClick={() => setPendingDelete(rule.id)}>
                        {t('appPrompt.delete')}
                      </button>
                    )}
                    <button
                      type="button"
                      className="button primary"
                      disabled={saving === rule.id || !ruleDraftChanged(rule, draft)}
                      onClick={() => {
                        setSaving(rule.id);
                        void commit(updateAppRule(current.current, { ...draft, promptAppend: draft.promptAppend.trim() })).finally(() => setSaving(''));
                      }}
                    >
                      {saving === rule.id ? t('appPrompt.saving') : t('appPrompt.saveRule')}
                    </button>
                  </div>
                </div>
              )}
            </div>
          );
        })}
      </div>
    </section>
  );
}
