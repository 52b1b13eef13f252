// The general settings: interface language, the two dictation shortcuts,
// the microphone, preferences, start at login, history and retention.
// Every control stores at once.

import { getAutoLaunch, notifyShortcutsChanged, refreshNativeMenus, setAutoLaunch } from '../../bridge';
import { PttShortcutField } from '../../components/PttShortcutField';
import { SwitchHead } from '../../components/SettingCard';
import { ShortcutField } from '../../components/ShortcutField';
import { useStoredSetting, useStoredValue, type StoredSetting } from '../../components/useStoredSetting';
import { reloadKeyFallback } from '../../hotkeys/keyFallback';
import type { LanguagePreference } from '../../i18n';
import { getLanguagePreference, setLanguagePreference } from '../../shell/languagePreference';
import { useTranslate } from '../../i18n/useTranslate';
import { AUDIO_RETENTION_DAYS, LOG_RETENTION_DAYS, readBoolean, readRetention, shortcutConflict } from '../../shell/generalSettings';
import { reloadRecorderSettings } from '../recorderReload';
import './backupCards.css';
import { BackupCard } from './BackupCard';
import { MicrophoneCard } from './MicrophoneCard';
import { WebdavCard } from './WebdavCard';

const LANGUAGES: readonly { value: LanguagePreference; key: string }[] = [
  { value: 'auto', key: 'language.auto' },
  { value: 'zh-CN', key: 'language.zhCN' },
  { value: 'en', key: 'language.en' },
];
const AUDIO_LABELS: Record<number, string> = { 7: 'settings.retention.7d', 30: 'settings.retention.1m', 90: 'settings.retention.3m', [-1]: 'settings.retention.forever' };
const LOG_LABELS: Record<number, string> = { 7: 'settings.retention.7d', 15: 'settings.retention.15d', 30: 'settings.retention.1m', 90: 'settings.retention.3m' };

export function Segmented<T extends string | number>({
  options,
  value,
  onChange,
  testId,
}: {
  options: readonly { value: T; label: string }[];
  value: T | null;
  onChange(next: T): void;
  testId?: string;
}) {
  return (
    <div className="segmented" role="group" data-testid={testId} style={{ visibility: value === null ? 'hidden' : 'visible' }}>
      {options.map((o) => (
        <button key={String(o.value)} type="button" className={value === o.value ? 'active' : ''} aria-pressed={value === o.value} onClick={() => onChange(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

function ErrorLine({ text }: { text: string }) {
  return text ? (
    <p className="field-error" role="alert" data-testid="setting-error">
      {text}
    </p>
  ) : null;
}

function SwitchCard({ setting, title, description, testId }: { setting: StoredSetting<boolean>; title: string; description: string; testId: string }) {
  return (
    <div style={{ visibility: setting.value === null ? 'hidden' : 'visible' }}>
      <SwitchHead
        title={<h3 className="card-subtitle">{title}</h3>}
        label={title}
        description={<p className="small muted">{description}</p>}
        checked={setting.value === true}
        onChange={(next) => void setting.set(next)}
        testId={testId}
      />
      <ErrorLine text={setting.error} />
    </div>
  );
}

const refreshMenus = () => refreshNativeMenus().catch((e: unknown) => console.warn('[i18n] refresh_native_menus failed:', e));

function LanguageCard() {
  const t = useTranslate();
  // The tray follows once the pick is stored; a refused pick puts the stored language back.
  const choice = useStoredValue<LanguagePreference>('ui.language', {
    load: () => getLanguagePreference().catch(() => 'auto' as LanguagePreference),
    save: setLanguagePreference,
    after: refreshMenus,
  });
  return (
    <section className="card">
      <div className="card-head">
        <div>
          <h2 className="card-title">{t('settings.general.language.title')}</h2>
          <p className="small muted">{t('settings.general.language.hint')}</p>
        </div>
        <Segmented testId="language-choice" options={LANGUAGES.map((l) => ({ value: l.value, label: t(l.key) }))} value={choice.value} onChange={(v) => void choice.set(v)} />
      </div>
      <ErrorLine text={choice.error} />
    </section>
  );
}

const shortcutsChanged = async () => {
  notifyShortcutsChanged();
  await reloadKeyFallback().catch(() => undefined);
};
const readShortcut = (fallback: string) => (v: unknown) => (typeof v === 'string' ? v : fallback);

function ShortcutsCard() {
  const t = useTranslate();
  const handsFreeSetting = useStoredSetting('shortcutHandsFree', 'AltRight', readShortcut('AltRight'), shortcutsChanged);
  const pttSetting = useStoredSetting('shortcutPTT', 'ControlRight', readShortcut('ControlRight'), shortcutsChanged);
  const handsFree = handsFreeSetting.value;
  const ptt = pttSetting.value;
  const error = handsFreeSetting.error || pttSetting.error;
  return (
    <section className="card" data-testid="shortcuts-card">
      <h2 className="card-title">{t('settings.shortcuts.title')}</h2>
      <p className="small muted">{t('settings.shortcuts.escHint')}</p>
      {handsFree !== null && ptt !== null && (
        <div className="card-body">
          <div title={t('settings.shortcuts.handsFreeHelp')}>
            <ShortcutField
              label={t('settings.shortcuts.handsFree')}
              description={t('settings.shortcuts.handsFreeDesc')}
              value={handsFree}
              allowClear={false}
              validate={(c) => shortcutConflict('handsFree', c)}
              onChange={(v) => void handsFreeSetting.set(v)}
            />
          </div>
          <div title={t('settings.shortcuts.pttHelp')}>
            <PttShortcutField
              label={t('settings.shortcuts.ptt')}
              description={t('settings.shortcuts.pttDesc')}
              value={ptt}
              validate={(c) => shortcutConflict('ptt', c)}
              onChange={(v) => void pttSetting.set(v)}
            />
          </div>
        </div>
      )}
      <ErrorLine text={error} />
    </section>
  );
}

/** Whose start the switch names: the login of this desktop, a Mac's, or Windows' own start. */
export function autoLaunchDesktop(platform: string): '' | 'Mac' | 'Linux' {
  if (/^Win/i.test(platform)) return '';
  return /^Mac/i.test(platform) ? 'Mac' : 'Linux';
}
const launchDesktop = autoLaunchDesktop(typeof navigator === 'undefined' ? '' : navigator.platform);

function AutoLaunchCard() {
  const t = useTranslate();
  const autoLaunch = useStoredValue<boolean>('autoLaunch', {
    load: () => getAutoLaunch().then((v) => v === true, () => false),
    save: setAutoLaunch,
  });
  const on = autoLaunch.value;
  const error = autoLaunch.error;
  const change = (next: boolean) => autoLaunch.set(next);
  return (
    <section className="card" style={{ visibility: on === null ? 'hidden' : 'visible' }}>
      <h2 className="card-title">{t('settings.app.title')}</h2>
      <SwitchHead
        title={<h3 className="card-subtitle">{t(launchDesktop === 'Linux' ? 'desktopTexts.autoLaunchLinux' : `settings.app.autoLaunch${launchDesktop}`)}</h3>}
        label={t(launchDesktop === 'Linux' ? 'desktopTexts.autoLaunchLinux' : `settings.app.autoLaunch${launchDesktop}`)}
        description={<p className="small muted">{t(launchDesktop === 'Linux' ? 'desktopTexts.autoLaunchDescLinux' : `settings.app.autoLaunchDesc${launchDesktop}`)}</p>}
        checked={on === true}
        onChange={(next) => void change(next)}
        testId="auto-launch"
      />
      <ErrorLine text={error} />
    </section>
  );
}

export function GeneralSettingsPage() {
  const t = useTranslate();
  const refresh = () => reloadRecorderSettings();
  const bool = (fallback: boolean) => (v: unknown) => readBoolean(v, fallback);
  const readySound = useStoredSetting('readySoundEnabled', true, bool(true), refresh);
  const mute = useStoredSetting('muteSystemAudioWhileRecording', false, bool(false), refresh);
  const clipboard = useStoredSetting('protectClipboard', true, bool(true), refresh);
  const history = useStoredSetting('historyEnabled', true, bool(true));
  const keepAudio = useStoredSetting('audioRetentionEnabled', true, bool(true));
  const audioDays = useStoredSetting('audioRetentionDays', -1, (v) => readRetention(v, AUDIO_RETENTION_DAYS));
  const logDays = useStoredSetting('logRetentionDays', 30, (v) => readRetention(v, LOG_RETENTION_DAYS));

  return (
    <div className="settings-page" data-testid="general-settings">
      <h1 className="page-title">{t('settings.title')}</h1>
      <LanguageCard />
      <ShortcutsCard />
      <MicrophoneCard />
      <section className="card card-stack">
        <h2 className="card-title">{t('settings.prefs.title')}</h2>
        <SwitchCard setting={readySound} title={t('settings.prefs.readySound')} description={t('settings.prefs.readySoundDesc')} testId="ready-sound" />
        <SwitchCard setting={mute} title={t('settings.prefs.muteSystemAudio')} description={t('settings.prefs.muteSystemAudioDesc')} testId="mute-audio" />
        <SwitchCard setting={clipboard} title={t('settings.prefs.protectClipboard')} description={t('settings.prefs.protectClipboardDesc')} testId="protect-clipboard" />
      </section>
      <AutoLaunchCard />
      <section className="card card-stack">
        <SwitchCard setting={history} title={t('settings.history.title')} description={t('settings.history.desc')} testId="history-enabled" />
      </section>
      <section className="card card-stack">
        <SwitchCard setting={keepAudio} title={t('settings.audio.title')} description={t('settings.audio.desc')} testId="keep-audio" />
        {keepAudio.value === true && (
          <div className="row">
            <span className="field-label grow">{t('settings.audio.retentionLabel')}</span>
            <Segmented
              testId="audio-retention"
              options={AUDIO_RETENTION_DAYS.map((d) => ({ value: d, label: t(AUDIO_LABELS[d]) }))}
              value={audioDays.value}
              onChange={(v) => void audioDays.set(v)}
            />
          </div>
        )}
        <ErrorLine text={audioDays.error} />
      </section>
      <section className="card card-stack">
        <div className="card-head">
          <div>
            <h2 className="card-title">{t('settings.log.title')}</h2>
            <p className="small muted">{t('settings.log.desc')}</p>
          </div>
          <Segmented
            testId="log-retention"
            options={LOG_RETENTION_DAYS.map((d) => ({ value: d, label: t(LOG_LABELS[d]) }))}
            value={logDays.value}
            onChange={(v) => void logDays.set(v)}
          />
        </div>
        <ErrorLine text={logDays.error} />
      </section>
      <BackupCard />
      <WebdavCard />
    </div>
  );
}
