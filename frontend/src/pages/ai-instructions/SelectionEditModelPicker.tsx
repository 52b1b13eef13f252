// Which language-model card edits selections: the clean-up model itself,
// or one of the complete cards. A deleted or incomplete choice is shown as
// such, and a failed store keeps the previous choice.

import { useEffect, useRef, useState } from 'react';
import { useStoredSetting } from '../../components/useStoredSetting';
import { AI_PROFILES_CHANGED_EVENT, loadAiProfiles, profileSubtitle, profileTitle } from '../../cleanup/profiles';
import { isAiProfileComplete, type AiProfile } from '../../cleanup/providers';
import { translate } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';

const readId = (v: unknown) => (typeof v === 'string' ? v : '');

export function SelectionEditModelPicker() {
  const t = useTranslate();
  const [profiles, setProfiles] = useState<AiProfile[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  // Read again with the cards when the window comes back, so a choice made meanwhile keeps its place.
  const setting = useStoredSetting('contextSelectionAiProfileId', '', readId);
  const chosen = setting.value ?? '';
  const saveError = setting.error !== '';
  const generation = useRef(0);
  const { reload } = setting;

  useEffect(() => {
    const load = (again: boolean) => {
      const mine = ++generation.current;
      if (again) reload();
      void loadAiProfiles()
        .then((state) => {
          if (mine !== generation.current) return;
          setProfiles(state.profiles);
          setLoadFailed(false);
        })
        .catch(() => mine === generation.current && setLoadFailed(true))
        .finally(() => mine === generation.current && setLoading(false));
    };
    load(false);
    const again = () => load(true);
    window.addEventListener(AI_PROFILES_CHANGED_EVENT, again);
    window.addEventListener('focus', again);
    return () => {
      generation.current++;
      window.removeEventListener(AI_PROFILES_CHANGED_EVENT, again);
      window.removeEventListener('focus', again);
    };
  }, [reload]);

  const choose = (id: string) => void setting.set(id);

  const stored = profiles.find((p) => p.id === chosen);
  const missing = chosen !== '' && !stored && !loading && !loadFailed;
  const listed = profiles.filter((p) => isAiProfileComplete(p) || p.id === chosen);
  const anyComplete = profiles.some(isAiProfileComplete);
  return (
    <div data-testid="selection-model-picker">
      <label className="field-label" htmlFor="selection-model">
        {t('settings.contextAware.model')}
      </label>
      <div className="field-description">{!loading && !loadFailed && !anyComplete ? t('settings.contextAware.modelEmpty') : t('settings.contextAware.modelDesc')}</div>
      <select id="selection-model" className="select-input" value={chosen} disabled={loading || setting.value === null || loadFailed} onChange={(e) => choose(e.target.value)}>
        <option value="">{t('settings.contextAware.sameModel')}</option>
        {missing && <option value={chosen}>{t('settings.contextAware.modelMissingOption', { id: chosen })}</option>}
        {listed.map((p) => (
          <option key={p.id} value={p.id}>
            {profileTitle(p, translate)} — {profileSubtitle(p, translate)}
            {isAiProfileComplete(p) ? '' : ` · ${t('ai.status.incomplete')}`}
          </option>
        ))}
      </select>
      {loadFailed && <div className="field-error">{t('settings.contextAware.modelLoadError')}</div>}
      {saveError && <div className="field-error">{t('settings.contextAware.modelSaveError')}</div>}
      {missing && <div className="field-warning">{t('settings.contextAware.modelMissing')}</div>}
      {stored && !isAiProfileComplete(stored) && <div className="field-warning">{t('settings.contextAware.modelIncomplete')}</div>}
    </div>
  );
}
