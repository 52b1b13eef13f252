// The voice-engine page: the work mode, the configuration of the chosen
// mode's service, and the recognition test of what is stored.

import { Cloud, Cpu, Server } from 'lucide-react';
import { useEffect, useSyncExternalStore } from 'react';
import type { ConnectionTone } from '../../config/companionHealth';
import { useStoredSetting } from '../../components/useStoredSetting';
import { useTranslate } from '../../i18n/useTranslate';
import { useCompanionView } from '../../components/useConnectionStatus';
import { getRecorder } from '../../recorder';
import { getModeStatus, refreshModeStatus, subscribeModeStatus } from '../../config/speechCatalogue';
import type { WorkMode } from '../../recorder/types';
import { normaliseWorkMode } from '../../shell/startup';
import { setUnsavedChanges } from '../../shell/unsavedChanges';
import '../../styles/settings-pages.css';
import '../../styles/history.css';
import '../../styles/engine.css';
import { CloudServiceCards } from './cloud/CloudServiceCards';
import { LocalAdvancedSettings } from './local/LocalAdvancedSettings';
import { LocalModelCard } from './local/LocalModelCard';
import { RecognitionTestCard } from './RecognitionTestCard';
import { ServerAddressCard, ServerLanguageCard } from './ServerCards';

const MODES: readonly { id: WorkMode; label: string; desc: string; privacy: string; Icon: typeof Cpu }[] = [
  { id: 'local', label: 'mode.local', desc: 'workMode.local.desc', privacy: 'workMode.local.privacy', Icon: Cpu },
  { id: 'cloud_api', label: 'mode.cloudApi', desc: 'workMode.cloudApi.desc', privacy: 'workMode.cloudApi.privacy', Icon: Cloud },
  { id: 'server', label: 'mode.server', desc: 'workMode.server.desc', privacy: 'workMode.server.privacy', Icon: Server },
];


// The badge's colours for the tones the sidebar's icon takes for the same socket.
const BADGE_CLASSES: Record<ConnectionTone, string> = { success: 'green', warning: 'amber', muted: '', destructive: 'red' };

function ModeBadge({ mode }: { mode: WorkMode }) {
  const t = useTranslate();
  const view = useCompanionView();
  const status = useSyncExternalStore(subscribeModeStatus, getModeStatus);
  if (mode === 'server') {
    return (
      <span className={`badge ${BADGE_CLASSES[view.tone]}${view.pulsing ? ' pulse' : ''}`} data-testid="mode-badge" data-tone={view.tone}>
        {t(view.label)}
      </span>
    );
  }
  if (status.ready === null)
    return (
      <span className="badge" data-testid="mode-badge">
        {t('workMode.badge.checking')}
      </span>
    );
  if (status.ready)
    return (
      <span className="badge green" data-testid="mode-badge">
        {t('workMode.badge.ready')}
      </span>
    );
  const hint = status.blockedReason ? t('workMode.hintBlocked', { reason: status.blockedReason }) : t('workMode.hintIncomplete');
  return (
    <button
      type="button"
      className="badge amber badge-button"
      data-testid="mode-badge"
      title={t('workMode.tooltipJump', { hint })}
      onClick={() => document.getElementById('engine-config')?.scrollIntoView({ behavior: 'smooth' })}
    >
      {t(status.loadFailed ? 'workMode.badge.loadFailed' : 'workMode.badge.needsSetup')}
    </button>
  );
}

export function VoiceEnginePage() {
  const t = useTranslate();
  // The recorder follows each mode once it is stored; a refused one leaves both on the stored mode.
  const setting = useStoredSetting<WorkMode>('workMode', 'server', normaliseWorkMode, async () => {
    await getRecorder()?.reconnectProvider().catch(() => undefined);
    await refreshModeStatus().catch(() => undefined);
  });
  const mode = setting.value;
  const error = setting.error;

  useEffect(() => {
    void refreshModeStatus().catch(() => undefined);
    return () => setUnsavedChanges(false);
  }, []);

  // A choice made before the stored mode arrives is kept: the read that lands later never undoes it.
  const choose = async (next: WorkMode) => {
    if (next === mode) return;
    setUnsavedChanges(false);
    await setting.set(next);
  };

  const current = MODES.find((m) => m.id === mode);
  return (
    <div className="page settings-page" data-testid="voice-engine-page">
      <div>
        <h1 className="page-title">{t('nav.voiceEngine')}</h1>
        <p className="muted">{t('voiceEngine.subtitle')}</p>
      </div>
      <section className="card">
        <div className="card-head">
          <h2 className="card-title">{t('workMode.title')}</h2>
          {mode && <ModeBadge mode={mode} />}
        </div>
        <div className="mode-options" role="radiogroup" aria-label={t('workMode.title')}>
          {MODES.map(({ id, label, desc, Icon }) => (
            <button
              key={id}
              type="button"
              role="radio"
              aria-checked={mode === id}
              className={mode === id ? 'mode-option active' : 'mode-option'}
              data-testid={`mode-${id}`}
              onClick={() => void choose(id)}
            >
              <Icon size={18} />
              <span className="mode-label">{t(label)}</span>
              <span className="small muted">{t(desc)}</span>
            </button>
          ))}
        </div>
        {current && <p className="small muted mode-privacy">{t(current.privacy)}</p>}
        {error && (
          <p className="field-error" role="alert" data-testid="mode-error">
            {error}
          </p>
        )}
      </section>
      <section id="engine-config" className="engine-config">
        {mode === 'server' && (
          <>
            <ServerAddressCard />
            <ServerLanguageCard />
          </>
        )}
        {mode === 'cloud_api' && <CloudServiceCards />}
        {mode === 'local' && <LocalModelCard />}
      </section>
      {mode && <RecognitionTestCard mode={mode} />}
      {mode === 'local' && <LocalAdvancedSettings />}
    </div>
  );
}
