// The voice-engine page: for now only the cloud speech services.

import { PageTitle } from '../../components/SettingCard';
import { useTranslate } from '../../i18n/useTranslate';
import { CloudServiceCards } from './cloud/CloudServiceCards';

export function VoiceEnginePage() {
  const t = useTranslate();
  return (
    <div className="page settings-page" data-testid="voice-engine-page">
      <PageTitle title={t('nav.voiceEngine')} subtitle={t('voiceEngine.subtitle')} />
      <CloudServiceCards />
    </div>
  );
}
