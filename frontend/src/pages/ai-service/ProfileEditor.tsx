// The dialog that creates or edits language-model cards: one card per
// model chip, all sharing the address and key.

import { Eye, EyeOff, ExternalLink, X } from 'lucide-react';
import { useState } from 'react';
import { LinkFailure, useOpenLink } from '../useOpenLink';
import { changeDraftProvider, providerLabel, type EditorDraft, type PageMessage } from '../../cleanup/aiProvidersPage';
import { AI_PROVIDER_CATALOG, providerEntry, recommendedAiProvider, validateApiKey, validateApiUrl, validateKeyTransport, type AiProfile } from '../../cleanup/providers';
import { ModalDialog } from '../../components/ModalDialog';
import { getLanguage } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { MessageBox } from './MessageBox';

export interface ProfileEditorProps {
  draft: EditorDraft;
  /** The model name being typed, kept by the page with the draft. */
  modelInput: string;
  isNew: boolean;
  profiles: readonly AiProfile[];
  saving: boolean;
  message: PageMessage | null;
  onDraft(draft: EditorDraft, modelInput: string): void;
  onSave(draft: EditorDraft, modelInput: string, test: boolean): void;
  onClose(): void;
}

export function ProfileEditor({ draft, modelInput, isNew, profiles, saving, message, onDraft, onSave, onClose }: ProfileEditorProps) {
  const link = useOpenLink(draft.profile.provider);
  const t = useTranslate();
  const [showKey, setShowKey] = useState(false);
  const entry = providerEntry(draft.profile.provider);
  const recommended = recommendedAiProvider(getLanguage());
  const providers = [...AI_PROVIDER_CATALOG].sort((a, b) => (a.value === recommended ? -1 : b.value === recommended ? 1 : 0));
  const edit = (profile: Partial<AiProfile>, next: Partial<EditorDraft> = {}, input = modelInput) => {
    const changed: AiProfile = { ...draft.profile, ...profile };
    delete changed.check;
    onDraft({ ...draft, ...next, profile: changed }, input);
  };
  const addChip = () => {
    const model = modelInput.trim();
    if (model !== '' && !draft.chips.includes(model)) edit({}, { chips: [...draft.chips, model] }, '');
    else if (modelInput !== '') onDraft(draft, '');
  };
  const urlMessage = validateApiUrl(draft.profile.apiUrl);
  const keyMessage = urlMessage ? null : validateApiKey(draft.profile.provider, draft.profile.apiKey) ?? validateKeyTransport(draft.profile.apiUrl, draft.profile.apiKey);
  const count = draft.chips.length + (modelInput.trim() !== '' && !draft.chips.includes(modelInput.trim()) ? 1 : 0);
  const onEnterSave = (e: React.KeyboardEvent) => e.key === 'Enter' && onSave(draft, modelInput, true);
  return (
    <ModalDialog title={isNew ? t('ai.editorNew') : t('ai.editorEdit')} onClose={onClose} locked={saving} testId="profile-editor">
      <label className="field-label" htmlFor="ai-provider">
        {t('ai.provider')}
      </label>
      <select id="ai-provider" className="select-input" value={entry.value} onChange={(e) => onDraft(changeDraftProvider(draft, e.target.value, profiles), modelInput)}>
        {providers.map((p) => (
          <option key={p.value} value={p.value}>
            {p.labelIsKey ? t(p.label) : p.label}
          </option>
        ))}
      </select>

      <label className="field-label" htmlFor="ai-url">
        {entry.urlOptional ? t('ai.apiUrlOptional') : entry.keyless ? t('ai.ollamaUrl') : t('ai.apiUrl')}
      </label>
      {entry.urlOptional && <div className="field-description">{t('ai.apiUrlOptionalHint')}</div>}
      <input id="ai-url" className="text-input" value={draft.profile.apiUrl} placeholder={entry.defaultUrl} onChange={(e) => edit({ apiUrl: e.target.value })} onKeyDown={onEnterSave} />
      {urlMessage && <div className="field-warning">{t(urlMessage.key, urlMessage.params)}</div>}

      {!entry.keyless && (
        <>
          <label className="field-label" htmlFor="ai-key">
            {t('aiEditor.apiKey')}
          </label>
          <div className="row">
            <input
              id="ai-key"
              className="text-input grow"
              type={showKey ? 'text' : 'password'}
              autoComplete="off"
              value={draft.profile.apiKey}
              placeholder={t('ai.keyPlaceholder')}
              onChange={(e) => edit({ apiKey: e.target.value }, { keyReusedFrom: draft.keyReusedFrom === e.target.value ? draft.keyReusedFrom : null })}
              onKeyDown={onEnterSave}
            />
            <button type="button" className="icon-button" aria-label={showKey ? t('aiEditor.hideKey') : t('aiEditor.showKey')} onClick={() => setShowKey(!showKey)}>
              {showKey ? <EyeOff size={14} /> : <Eye size={14} />}
            </button>
            {entry.consoleUrl && (
              <button type="button" className="button secondary" onClick={() => link.open(entry.consoleUrl!)}>
                <ExternalLink size={14} /> {t('ai.openConsole')}
              </button>
            )}
          </div>
          <LinkFailure failure={link.failure} />
          {keyMessage && <div className="field-warning" data-testid="key-warning">{t(keyMessage.key, keyMessage.params)}</div>}
          {draft.keyReusedFrom !== null && draft.keyReusedFrom === draft.profile.apiKey && (
            <div className="field-description">{t('ai.keyReused', { provider: providerLabel(entry.value) })}</div>
          )}
        </>
      )}

      <label className="field-label" htmlFor="ai-model">
        {t('ai.model')}
      </label>
      <div className="row">
        <input
          id="ai-model"
          className="text-input grow"
          value={modelInput}
          placeholder={entry.defaultModels[0] ?? t('ai.modelPlaceholder')}
          onChange={(e) => onDraft(draft, e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              addChip();
            }
          }}
        />
        <button type="button" className="button secondary" onClick={addChip}>
          {t('ai.addAnother')}
        </button>
      </div>
      <div className="word-chips" data-testid="model-chips">
        {draft.chips.map((chip) => (
          <span className="word-chip" key={chip}>
            {chip}
            <button type="button" className="icon-button" aria-label={t('ai.removeModel', { model: chip })} onClick={() => edit({}, { chips: draft.chips.filter((c) => c !== chip) })}>
              <X size={12} />
            </button>
          </span>
        ))}
      </div>
      <div className="field-description">{t('ai.multiModelHint')}</div>

      {message && <MessageBox message={message} />}
      <div className="modal-buttons">
        <button type="button" className="button secondary" disabled={saving} onClick={() => onSave(draft, modelInput, false)}>
          {t('common.save')}
        </button>
        <button type="button" className="button primary" disabled={saving} onClick={() => onSave(draft, modelInput, true)}>
          {saving ? t('common.processing') : count > 1 ? t('ai.saveAndTestCount', { count }) : t('ai.saveAndTest')}
        </button>
      </div>
    </ModalDialog>
  );
}
