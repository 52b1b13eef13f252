// Which language-model card edits selections: the clean-up model itself,
// or one of the complete cards. A deleted or incomplete choice is shown as
// such, and a failed store keeps the previous choice.

import { useEffect, useRef, useState } from 'react';
import { getSetting, setSetting } from '../../bridge';
import { AI_PROFILES_CHANGED_EVENT, loadAiProfiles, profileSubtitle, profileTitle } from '../../cleanup/profiles';
import { isAiProfileComplete, type AiProfile } from '../../cleanup/providers';
import { translate } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';

export function SelectionEditModelPicker() {
  const t = useTranslate();
  const [profiles, setProfiles] = useState<AiProfile[]>([]);
  const [chosen, setChosen] = useState('');
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [storing, setStoring] = useState(false);
  const [saveError, setSaveError] = useState(false);
  const generation = useRef(0);
  const storingRef = useRef(false);

  useEffect(() => {
    const load = () => {
      if (storingRef.current) return;
      const mine = ++generation.current;
      setLoading(true);
      void Promise.all([loadAiProfiles(), getSetting<string>('contextSelectionAiProfileId', '')])
        .then(([state, id]) => {
          if (mine !== generation.current) return;
          setProfiles(state.profiles);
          setChosen(id);
          setLoadFailed(false);
        })
        .catch(() => mine === generation.current && setLoadFailed(true))
        .finally(() => mine === generation.current && setLoading(false));
    };
    load();
    window.addEventListener(AI_PROFILES_CHANGED_EVENT, load);
    window.addEventListener('focus', load);
    return () => {
      generation.current++;
      window.removeEventListener(AI_PROFILES_CHANGED_EVENT, load);
      window.removeEventListener('focus', load);
    };
  }, []);

  const choose = async (id: string) => {
    const previous = chosen;
    setChosen(id);
    setSaveError(false);
    setStoring(true);
    storingRef.current = true;
    try {
      await setSetting('contextSelectionAiProfileId', id);
    } catch {
      setChosen(previous);
      setSaveError(true);
    } finally {
      storingRef.current = false;
      setStoring(false);
    }
  };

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
      <select id="selection-model" className="select-input" value={chosen} disabled={loading || storing || loadFailed} onChange={(e) => void choose(e.target.value)}>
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
