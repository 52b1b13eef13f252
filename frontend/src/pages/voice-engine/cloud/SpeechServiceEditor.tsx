// The dialog that creates or edits one cloud speech-service profile. It only
// shows and changes the working copy; the cards own saving.

import { ExternalLink, Eye, EyeOff } from 'lucide-react';
import { useState, type KeyboardEvent } from 'react';
import { LinkFailure, useOpenLink } from '../../useOpenLink';
import { ModalDialog } from '../../../components/ModalDialog';
import { isMisleadingAddress } from '../../../config/addressCheck';
import { getLanguage } from '../../../i18n';
import { useTranslate } from '../../../i18n/useTranslate';
import { SPEECH_CATALOGUE, modelEntry, type AsrProtocol, type SpeechProfile } from '../../../config/speechCatalogue';
import { DEFAULT_OMNI_PROMPT, POLISH_OMNI_PROMPT, latestOfPlatform, platformLabel, withProvider } from './cardLogic';

export interface SpeechServiceEditorProps {
  draft: SpeechProfile;
  isNew: boolean;
  unchanged: boolean;
  saving: boolean;
  profiles: readonly SpeechProfile[];
  onDraft(draft: SpeechProfile): void;
  onSave(): void;
  onClose(): void;
}

const PROTOCOLS: AsrProtocol[] = ['auto', 'transcriptions', 'chat', 'chat_standard'];
const CREDENTIAL_PLATFORM: Record<string, string> = { doubao: 'asrPlatform.doubao', qwen: 'asrPlatform.qwen', mimo: 'asrPlatform.mimo', openai_compat: 'asrPlatform.openaiCompat' };

export function SpeechServiceEditor({ draft, isNew, unchanged, saving, profiles, onDraft, onSave, onClose }: SpeechServiceEditorProps) {
  const link = useOpenLink(draft.provider);
  const t = useTranslate();
  const [showKey, setShowKey] = useState(false);
  const [showWorkspace, setShowWorkspace] = useState(false);
  const platform = SPEECH_CATALOGUE.find((p) => p.id === draft.provider) ?? SPEECH_CATALOGUE[0];
  const entry = modelEntry(draft);
  const edit = (change: Partial<SpeechProfile>) => onDraft({ ...draft, ...change });
  const urlRefused = entry.supportsCustomUrl && isMisleadingAddress(draft.apiUrl);
  const onEnter = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !saving && !unchanged && !urlRefused) onSave();
  };
  const doubao = platform.id === 'doubao';
  // The legacy console names its key so, in every language.
  const keyLabel = doubao && draft.console === 'legacy' ? 'Access Token' : t('aiEditor.speechKey');
  const platformName = CREDENTIAL_PLATFORM[platform.id] ? t(CREDENTIAL_PLATFORM[platform.id]) : platformLabel(platform.id);
  const blurbKey = `${platform.label}Blurb`;
  const previous = latestOfPlatform(profiles, platform.id, draft.id);
  const keyHints: string[] = [];
  if (/\s/.test(draft.apiKey)) keyHints.push(t('asr.hint.key'));
  if (platform.id === 'qwen' && draft.apiKey.trim() && !draft.apiKey.trim().startsWith('sk-')) keyHints.push(t('asr.hint.bailianKey'));
  const reused = isNew && draft.apiKey.trim() !== '' && previous?.apiKey === draft.apiKey;
  const grouped = platform.models.length >= 2 && platform.models.every((m) => m.id.includes('/'));
  const groups = grouped ? [...new Set(platform.models.map((m) => m.id.split('/')[0]))] : [];
  const modelOption = (id: string, i: number) => (
    <option key={id} value={id}>
      {i === 0 ? t('asr.modelDefaultOption', { model: id }) : id}
    </option>
  );

  return (
    <ModalDialog title={isNew ? t('asr.editorNew') : t('asr.editorEdit')} onClose={onClose} locked={saving} testId="speech-editor">
      <div className="form-stack">
        <label className="field-label" htmlFor="asr-provider">{t('asr.provider')}</label>
        <select id="asr-provider" className="select-input" data-testid="asr-provider" value={platform.id} onChange={(e) => onDraft(withProvider(draft, e.target.value, profiles))}>
          {SPEECH_CATALOGUE.map((p) => (
            <option key={p.id} value={p.id}>
              {p.models.length === 1 && !p.customEndpoint ? `${platformLabel(p.id)} · ${p.models[0].id}` : platformLabel(p.id)}
            </option>
          ))}
        </select>
        <div className="field-description">{t(blurbKey)}</div>
        {platform.availability === 'global' && !platform.customEndpoint && <div className="field-description">{t('asrProvider.regionGlobal')}</div>}

        <label className="field-label" htmlFor="asr-name">{t('asr.cardName')}</label>
        <input id="asr-name" className="text-input" value={draft.name} placeholder={platformLabel(platform.id)} onChange={(e) => edit({ name: e.target.value })} onKeyDown={onEnter} />
        <div className="field-description">{t('asr.cardNameHint')}</div>

        {entry.supportsCustomUrl && (
          <>
            <label className="field-label" htmlFor="asr-url">{entry.requiresCustomUrl ? t('asr.apiUrl') : t('asr.apiUrlOptional')}</label>
            <input id="asr-url" className="text-input" data-testid="asr-url" value={draft.apiUrl} placeholder={platform.urlPlaceholder ?? ''} onChange={(e) => edit({ apiUrl: e.target.value })} onKeyDown={onEnter} />
            <div className="field-description">
              {entry.requiresCustomUrl ? t('asr.apiUrlHint', { example: 'http://127.0.0.1:8000/v1' }) : t('asr.apiUrlOptionalHint')}
            </div>
            {urlRefused && <div className="error-text" role="alert" data-testid="asr-url-error">{t('serverAddress.misleading')}</div>}
          </>
        )}

        {platform.customEndpoint && (
          <>
            <label className="field-label" htmlFor="asr-protocol">{t('asr.protocol')}</label>
            <select id="asr-protocol" className="select-input" data-testid="asr-protocol" value={PROTOCOLS.includes(draft.protocol) ? draft.protocol : 'auto'} onChange={(e) => edit({ protocol: e.target.value as AsrProtocol })}>
              {PROTOCOLS.map((p) => (
                <option key={p} value={p}>{t(`asr.protocol.${p}`)}</option>
              ))}
            </select>
            <div className="field-description">{t('asr.protocolHint')}</div>
            <label className="field-label" htmlFor="asr-model">{t('asr.model')}</label>
            <input id="asr-model" className="text-input" data-testid="asr-model" value={draft.model} placeholder={platform.models[0].id} onChange={(e) => edit({ model: e.target.value })} onKeyDown={onEnter} />
            <div className="field-description">{t('asr.modelFreeTextHint')}</div>
          </>
        )}

        {!platform.customEndpoint && platform.models.length > 1 && (
          <>
            <label className="field-label" htmlFor="asr-model-list">{t('asr.model')}</label>
            <select id="asr-model-list" className="select-input" value={entry.id} onChange={(e) => edit({ model: e.target.value })}>
              {grouped
                ? groups.map((g) => (
                    <optgroup key={g} label={g}>
                      {platform.models.map((m, i) => (m.id.split('/')[0] === g ? modelOption(m.id, i) : null))}
                    </optgroup>
                  ))
                : platform.models.map((m, i) => modelOption(m.id, i))}
            </select>
            <div className="field-description">{grouped ? t('asr.modelHintRouted') : t('asr.modelHint')}</div>
          </>
        )}

        {doubao && (
          <>
            <div className="field-label">{t('asr.consoleVersion')}</div>
            <div className="segmented" role="radiogroup" aria-label={t('asr.consoleVersionLabel')}>
              {(['new', 'legacy'] as const).map((c) => (
                <button key={c} type="button" role="radio" aria-checked={draft.console === c} className={`button ${draft.console === c ? 'primary' : 'secondary'}`}
                  onClick={() => draft.console !== c && edit({ console: c, apiKey: draft.otherKey, otherKey: draft.apiKey })}>
                  {t(`asr.console.${c}`)}
                </button>
              ))}
            </div>
            <div className="field-description">{draft.console === 'new' ? t('asr.consoleNewHint') : t('asr.consoleLegacyHint')}</div>
          </>
        )}

        {doubao && draft.console === 'legacy' && (
          <>
            <label className="field-label" htmlFor="asr-app-id">App ID</label>
            <input id="asr-app-id" className="text-input" value={draft.appId} placeholder={t('asr.appIdPlaceholder')} onChange={(e) => edit({ appId: e.target.value })} />
            {draft.appId.trim() !== '' && !/^\d+$/.test(draft.appId.trim()) && <div className="field-warning">{t('asr.hint.appId')}</div>}
          </>
        )}

        <label className="field-label" htmlFor="asr-key">{keyLabel}</label>
        <div className="row">
          <input id="asr-key" className="text-input grow" data-testid="asr-key" autoFocus type={showKey ? 'text' : 'password'} value={draft.apiKey}
            placeholder={t('asr.keyPlaceholder', { platform: platformName, keyLabel })} onChange={(e) => edit({ apiKey: e.target.value })} onKeyDown={onEnter} />
          <button type="button" className="icon-button" aria-label={showKey ? t('aiEditor.hideKey') : t('aiEditor.showKey')} onClick={() => setShowKey(!showKey)}>
            {showKey ? <EyeOff size={14} /> : <Eye size={14} />}
          </button>
        </div>
        {keyHints.map((h) => (
          <div key={h} className="field-warning">{h}</div>
        ))}
        {reused && <div className="field-description">{t('asr.keyReused')}</div>}
        {platform.consoleUrl && (
          <button type="button" className="button link" onClick={() => link.open(platform.consoleUrl)}>
            <ExternalLink size={12} /> {t('asr.openConsole', { platform: platformName })}
          </button>
        )}
        {doubao && getLanguage() === 'zh-CN' && (
          <button type="button" className="button link" onClick={() => link.open('https://vokra.app/docs/doubao-asr')}>
            <ExternalLink size={12} /> {t('asr.howToGetKey')}
          </button>
        )}
        <LinkFailure failure={link.failure} />

        {entry.needsWorkspaceId && (
          <>
            <label className="field-label" htmlFor="asr-workspace">{t('asr.workspaceId')}</label>
            <div className="row">
              <input id="asr-workspace" className="text-input grow" type={showWorkspace ? 'text' : 'password'} value={draft.workspaceId} placeholder={t('asr.workspacePlaceholder')} onChange={(e) => edit({ workspaceId: e.target.value })} />
              <button type="button" className="icon-button" aria-label={showWorkspace ? t('aiEditor.hideKey') : t('aiEditor.showKey')} onClick={() => setShowWorkspace(!showWorkspace)}>
                {showWorkspace ? <EyeOff size={14} /> : <Eye size={14} />}
              </button>
            </div>
            <div className="field-description">{t('asr.workspaceHint')}</div>
          </>
        )}

        {entry.omni && (
          <>
            <div className="field-label">{t('asr.systemPromptPreset')}</div>
            <div className="segmented" role="radiogroup" aria-label={t('asr.systemPromptPreset')}>
              {([['faithful', DEFAULT_OMNI_PROMPT], ['polish', POLISH_OMNI_PROMPT]] as const).map(([name, text]) => (
                <button key={name} type="button" role="radio" aria-checked={draft.omniPrompt === text} className={`button ${draft.omniPrompt === text ? 'primary' : 'secondary'}`} onClick={() => edit({ omniPrompt: text })}>
                  {t(`asr.omniPreset.${name}`)}
                </button>
              ))}
            </div>
            <textarea className="text-input" rows={2} value={draft.omniPrompt} placeholder={DEFAULT_OMNI_PROMPT} onChange={(e) => edit({ omniPrompt: e.target.value })} />
            <div className="field-description">{t('asr.omniNote')}</div>
          </>
        )}
      </div>
      <div className="modal-buttons">
        <button type="button" className="button secondary" disabled={saving} onClick={onClose}>{t('common.cancel')}</button>
        <button type="button" className="button primary" data-testid="asr-save" disabled={saving || unchanged || urlRefused} onClick={onSave}>
          {saving ? t('common.saving') : t('common.save')}
        </button>
      </div>
    </ModalDialog>
  );
}
