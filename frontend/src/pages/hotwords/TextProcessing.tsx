// The "Text processing" tab: the optional formatting steps and the user's
// replacement rules. Each change is stored at once.

import { Trash2 } from 'lucide-react';
import { useState } from 'react';
import { DragHandle, dropTarget } from '../../components/DragHandle';
import { RefusalLine } from '../../components/SettingCard';
import { Switch } from '../../components/Switch';
import { useStoredValue } from '../../components/useStoredSetting';
import {
  loadTextPostProcessSettings,
  saveTextPostProcessSettings,
  loadTextReplacements,
  saveTextReplacements,
  type TextPostProcessSettings,
} from '../../cleanup/postProcess';
import { importReplacementLines, newReplacementId, type TextReplacement } from '../../cleanup/replacements';
import { useTranslate } from '../../i18n/useTranslate';
import { useAiEnabled, useServerCleanupMissing } from '../useAiEnabled';

const OPTIONS: ReadonlyArray<[keyof TextPostProcessSettings, string]> = [
  ['autoSegment', 'textFormat.autoSegment'],
  ['normalizeNumbers', 'textFormat.normalizeNumbers'],
  ['stripTrailingPunctuation', 'textFormat.stripTrailing'],
  ['punctuationToSpace', 'textFormat.punctuationToSpace'],
];

export function TextFormattingCard() {
  const t = useTranslate();
  const ai = useAiEnabled();
  // A server without clean-up hands back raw text: the formatting is ours again.
  const cleanupMissing = useServerCleanupMissing();
  // The stored switches, written back once read so the store holds them in their current form.
  const setting = useStoredValue<TextPostProcessSettings>('textPostProcess', {
    load: async () => {
      const loaded = await loadTextPostProcessSettings();
      await saveTextPostProcessSettings(loaded).catch(() => undefined);
      return loaded;
    },
    save: saveTextPostProcessSettings,
  });
  const settings = setting.value;
  const inert = ai.loaded && ai.enabled && !cleanupMissing;
  const flip = (key: keyof TextPostProcessSettings, on: boolean) => {
    if (!settings) return;
    void setting.set({ ...settings, [key]: on });
  };
  return (
    <section className="card" data-testid="text-formatting">
      <h2>{t('textFormat.title')}</h2>
      <p className="muted small">{inert ? t('textFormat.descAiOn') : t('textFormat.desc')}</p>
      <div className="card-body">
        {OPTIONS.map(([key, prefix]) => (
          <div className="card-head" key={key}>
            <div title={inert ? t(`${prefix}.help`) : `${t(`${prefix}.help`)} ${t('textFormat.aiNote')}`}>
              <div className="field-label">{t(`${prefix}.title`)}</div>
              <div className="field-description">{inert ? t('textFormat.inertByAi') : t(`${prefix}.hint`)}</div>
            </div>
            <Switch checked={settings?.[key] ?? false} disabled={inert} pending={!settings || !ai.loaded} label={t(`${prefix}.title`)} onChange={(on) => flip(key, on)} testId={`format-${key}`} />
          </div>
        ))}
      </div>
      <RefusalLine text={setting.error} testId="formatting-error" />
    </section>
  );
}

/** Stored rules with an id each and `enabled` on unless it was off. */
const withIds = (rules: TextReplacement[]) =>
  rules.map((rule, i) => ({ ...rule, id: rule.id || newReplacementId(Date.now() + i), enabled: rule.enabled !== false }));

export function TextReplacementsCard() {
  const t = useTranslate();
  // The stored rules, each with an id (written back once read): a change
  // shows at once, and a refused one shows the stored rules again and says why.
  const setting = useStoredValue<TextReplacement[]>('textReplacements', {
    load: async () => {
      const ready = withIds(await loadTextReplacements());
      await saveTextReplacements(ready).catch(() => undefined);
      return ready;
    },
    save: saveTextReplacements,
  });
  const rules = setting.value;
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [bulkOpen, setBulkOpen] = useState(false);
  const [bulk, setBulk] = useState('');
  const [status, setStatus] = useState('');
  const commit = (next: TextReplacement[]) => setting.set(next);
  if (!rules) return null;
  const add = () => {
    const key = from.trim();
    const typed = { from, to };
    setFrom('');
    setTo('');
    if (key === '' || rules.some((r) => r.from === key)) return;
    // A refused rule goes back into the inputs, to try again.
    void commit([...rules, { id: newReplacementId(), from: key, to: to.trim(), enabled: true }]).then((done) => {
      if (!done) {
        setFrom(typed.from);
        setTo(typed.to);
      }
    });
  };
  const importBulk = () => {
    const result = importReplacementLines(rules, bulk);
    if (result.parsed === 0) setStatus(t('textReplace.importNothing'));
    else {
      const text = bulk;
      void commit(result.rules).then((done) => {
        if (done) setStatus(result.updated > 0 ? t('textReplace.importedWithUpdates', { added: result.added, updated: result.updated }) : t('textReplace.imported', { added: result.added }));
        else setBulk(text);
      });
    }
    setBulk('');
  };
  const move = (a: number, b: number) => {
    if (a === b || a < 0 || b < 0 || a >= rules.length || b >= rules.length) return;
    const next = [...rules];
    const [moved] = next.splice(a, 1);
    next.splice(b, 0, moved);
    commit(next);
  };
  const enabledCount = rules.filter((r) => r.enabled).length;
  const onEnter = (e: React.KeyboardEvent) => e.key === 'Enter' && add();
  return (
    <section className="card" data-testid="text-replacements">
      <div className="card-head">
        <h2 title={t('textReplace.orderHint')}>{t('textReplace.title')}</h2>
        <button type="button" className="button secondary" onClick={() => setBulkOpen(!bulkOpen)}>
          {bulkOpen ? t('textReplace.done') : t('textReplace.batch')}
        </button>
      </div>
      <p className="muted small">
        {t('textReplace.desc')} {rules.length > 0 && t('textReplace.counts', { enabled: enabledCount, total: rules.length })}
      </p>
      <div className="card-body">
        <div className="row">
          <input className="text-input grow" value={from} placeholder={t('textReplace.from')} aria-label={t('textReplace.from')} onChange={(e) => setFrom(e.target.value)} onKeyDown={onEnter} />
          <span>{t('textReplace.toShort')}</span>
          <input className="text-input grow" value={to} placeholder={t('textReplace.to')} aria-label={t('textReplace.to')} onChange={(e) => setTo(e.target.value)} onKeyDown={onEnter} />
          <button type="button" className="button primary" disabled={from.trim() === ''} onClick={add}>
            {t('textReplace.add')}
          </button>
        </div>
        {bulkOpen && (
          <div data-testid="replacement-bulk">
            <p className="small">{t('textReplace.batchHelp', { arrow: '=>' })}</p>
            <p className="small muted">
              {t('textReplace.batchExample')} <code>Cloud Code =&gt; Claude Code</code> · {t('textReplace.batchDeleteHint', { arrow: '=>' })}
            </p>
            <textarea className="text-area" rows={5} value={bulk} placeholder={t('textReplace.batchPlaceholder')} onChange={(e) => setBulk(e.target.value)} />
            <div className="row">
              <button type="button" className="button primary" disabled={bulk.trim() === ''} onClick={importBulk}>
                {t('textReplace.import')}
              </button>
              {status && <span className="small" data-testid="replacement-status">{status}</span>}
            </div>
          </div>
        )}
        <RefusalLine text={setting.error} testId="replacements-error" />
        {rules.length === 0 && <p className="muted">{t('textReplace.empty')}</p>}
        {rules.map((rule, index) => (
          <div className="list-row" key={rule.id} data-testid="replacement-rule" {...dropTarget(index, move)}>
            <DragHandle index={index} count={rules.length} onMove={move} label={t('textReplace.dragHandle')} />
            <span className="grow" style={{ textDecoration: rule.enabled ? undefined : 'line-through' }}>
              {rule.from}
            </span>
            <span>{t('textReplace.toShort')}</span>
            <span className="grow">{rule.to === '' ? <em className="muted">{t('textReplace.deleteMark')}</em> : rule.to}</span>
            <Switch checked={rule.enabled} label={rule.from} onChange={(on) => commit(rules.map((r) => (r.id === rule.id ? { ...r, enabled: on } : r)))} />
            <button type="button" className="icon-button" aria-label={t('textReplace.deleteRule')} onClick={() => commit(rules.filter((r) => r.id !== rule.id))}>
              <Trash2 size={14} />
            </button>
          </div>
        ))}
      </div>
    </section>
  );
}
