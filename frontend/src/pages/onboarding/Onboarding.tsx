import { ArrowDown, Check, Keyboard, Mic, Sparkles, Server } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { getSetting, onMouseShortcutCaptured, onPTTDown, onToggleHandsFree, beginShortcutCapture, endShortcutCapture, settingDefault } from '../../bridge';
import { fetchHealth } from '../../config/companionRequests';
import { mainWindowCloseAction } from '../../bridge/commands';
import { KeyboardDiagram } from '../../components/KeyboardDiagram';
import { RefusalLine } from '../../components/SettingCard';
import { useStoredSetting } from '../../components/useStoredSetting';
import { TextWithKeyChip } from '../../components/KeyChip';
import { ShortcutField } from '../../components/ShortcutField';
import { checkHandsFreeAgainstPtt, checkShortcutCandidate, defaultHandsFreeKey, handsFreeShortcutChanged } from '../../hotkeys/candidates';
import { setKeyFallbackCapture } from '../../hotkeys/keyFallback';
import { pttShortcutLabels, splitShortcut } from '../../hotkeys/shortcutModel';
import { useTranslate } from '../../i18n/useTranslate';
import { getRecorder } from '../../recorder';
import { handsFreeLabel, heldLabels, HotkeyStep } from '../../shell/hotkeyStep';
import { completeOnboarding, ONBOARDING_STEPS, tryHealth, type OnboardingStep, type TryHealth } from '../../shell/onboarding';
import { normaliseWorkMode, type WorkMode } from '../../shell/startup';

const MODE_KEYS: Record<WorkMode, string> = { server: 'mode.server', cloud_api: 'mode.cloudApi', local: 'mode.local' };

const readHandsFree = (v: unknown) => (typeof v === 'string' && v !== '' ? v : defaultHandsFreeKey());

/** What closing the window does on this desktop, asked when onboarding opens. */
function useCloseAction(): 'hide' | 'minimize' {
  const [action, setAction] = useState<'hide' | 'minimize'>('hide');
  useEffect(() => {
    let live = true;
    void mainWindowCloseAction().then((a) => live && setAction(a));
    return () => {
      live = false;
    };
  }, []);
  return action;
}

/** The bound push-to-talk key as the keyboard shows it, for the hint that it is taken. */
function usePttLabel(): string {
  const [ptt, setPtt] = useState(() => settingDefault<string>('shortcutPTT', 'ControlRight'));
  useEffect(() => {
    let live = true;
    getSetting<string>('shortcutPTT', settingDefault<string>('shortcutPTT', 'ControlRight'))
      .then((v) => live && typeof v === 'string' && v.trim() !== '' && setPtt(v))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return pttShortcutLabels(ptt).join(' + ');
}

function HotkeyStepView({ current, onCommitted }: { current: string; onCommitted: (value: string) => void }) {
  const t = useTranslate();
  const ptt = usePttLabel();
  const model = useMemo(
    () =>
      new HotkeyStep(current, {
        check: (c) => checkShortcutCandidate(c, checkHandsFreeAgainstPtt),
        beginCapture: () => void beginShortcutCapture(),
        endCapture: () => void endShortcutCapture(),
        setFallbackCapture: setKeyFallbackCapture,
        suppressRecorder: (on) => getRecorder()?.setPttSuppressed(on),
        schedule: (run, ms) => void setTimeout(run, ms),
      }),
    // The step keeps its own copy from entry on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const view = useSyncExternalStore(model.subscribe, model.getView);
  const committedRef = useRef(onCommitted);
  committedRef.current = onCommitted;

  useEffect(() => {
    model.enter();
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      model.keyDown(e);
    };
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      model.keyUp(e);
    };
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    const offToggle = onToggleHandsFree(() => model.nativeKey(model.getView().current));
    const offPtt = onPTTDown((payload) => {
      const setting = (payload as { pttSetting?: unknown } | null)?.pttSetting;
      if (typeof setting === 'string') model.nativeKey(setting);
    });
    const offMouse = onMouseShortcutCaptured((payload) => model.mouseCaptured(payload?.setting ?? ''));
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      offToggle();
      offPtt();
      offMouse();
      const committed = model.leave();
      if (committed) committedRef.current(committed);
    };
  }, [model]);

  const activeKeys = view.held.length > 0 ? view.held : splitShortcut(view.current);
  return (
    <div className="onboarding-step" data-step="hotkey">
      <Keyboard size={32} />
      <h2>{t('welcome.hotkeyTitle')}</h2>
      <p className="muted">{t('welcome.hotkeyPrompt')}</p>
      <div className={`big-key${view.held.length === 0 && !view.confirmed ? ' pulsing' : ''}`} data-testid="big-key">
        {view.held.length > 0 ? (
          <>
            {heldLabels(view.held).join(' + ')} <ArrowDown size={16} />
          </>
        ) : (
          <>
            {handsFreeLabel(view.current)} {view.confirmed && <Check size={16} />}
          </>
        )}
      </div>
      {/* One line, always there: the error wins over the confirmation, and
          neither moves what follows when it comes or goes. */}
      <div className="hotkey-status">
        {view.error ? (
          <p className="field-error" role="alert" data-testid="hotkey-error">
            {view.error}
          </p>
        ) : (
          view.confirmed && <p className="success-text">{t('welcome.hotkeyConfirmed')}</p>
        )}
      </div>
      <KeyboardDiagram activeKeys={activeKeys} pressed={view.held.length > 0} />
      <p className="muted small" data-testid="supported-keys">{t('welcome.supportedKeys', { ptt })}</p>
      <p className="muted small">{t('welcome.changeHint')}</p>
    </div>
  );
}

type Health = { state: 'checking' | 'not-server' | TryHealth; key: string };

function TryStep({ handsFree, onChange }: { handsFree: string; onChange: (value: string) => void }) {
  const t = useTranslate();
  const [mode, setMode] = useState<WorkMode>('server');
  const [health, setHealth] = useState<Health>({ state: 'checking', key: 'common.checking' });
  useEffect(() => {
    let live = true;
    void (async () => {
      const m = normaliseWorkMode(await getSetting<string>('workMode', 'server').catch(() => 'server'));
      if (!live) return;
      setMode(m);
      if (m !== 'server') return setHealth({ state: 'not-server', key: 'welcome.needsSetup' });
      const verdict = await fetchHealth();
      if (live) setHealth(tryHealth(verdict));
    })();
    return () => {
      live = false;
    };
  }, []);
  const usable = mode === 'server' && health.state === 'ok';
  const label = handsFreeLabel(handsFree);
  return (
    <div className="onboarding-step" data-step="try">
      <h2>{t('welcome.tryTitle')}</h2>
      <ShortcutField label={t('welcome.handsFreeShortcut')} value={handsFree} onChange={onChange} validate={checkHandsFreeAgainstPtt} allowClear={false} />
      <p>{t('welcome.currentMode', { mode: t(MODE_KEYS[mode]) })}</p>
      <p className="muted" data-testid="health" data-health={health.state}>
        {t(health.key)}
      </p>
      <textarea
        className="try-box"
        readOnly={!usable}
        placeholder={usable ? t('welcome.testPlaceholder', { key: label }) : t('welcome.testUnavailable')}
      />
      {!usable && <p className="muted small">{t('welcome.testUnavailableHint')}</p>}
    </div>
  );
}

export function Onboarding({ onDone }: { onDone: () => void }) {
  const t = useTranslate();
  const [index, setIndex] = useState(0);
  const handsFreeSetting = useStoredSetting('shortcutHandsFree', defaultHandsFreeKey(), readHandsFree, handsFreeShortcutChanged);
  const handsFree = handsFreeSetting.value ?? defaultHandsFreeKey();
  const closeAction = useCloseAction();
  const step: OnboardingStep = ONBOARDING_STEPS[index];
  const last = index === ONBOARDING_STEPS.length - 1;

  const storeHandsFree = (value: string) => void handsFreeSetting.set(value);
  const finish = () => void completeOnboarding().catch((e) => console.warn('[onboarding]', e)).finally(onDone);

  return (
    <div className="onboarding" role="dialog" aria-modal="true" data-testid="onboarding" data-current-step={step}>
      <div className="onboarding-card">
        {step === 'welcome' && (
          <div className="onboarding-step" data-step="welcome">
            <img src="./icon.svg" alt="" width={64} height={64} />
            <h1 className="product-name">{t('welcome.title')}</h1>
            <p className="tagline">{t('welcome.tagline')}</p>
            <p className="muted">{t('welcome.subtitle')}</p>
          </div>
        )}
        {step === 'features' && (
          <div className="onboarding-step" data-step="features">
            <h2>{t('welcome.featuresTitle')}</h2>
            <div className="feature-cards">
              {[
                ['handsFree', Mic],
                ['ai', Sparkles],
                ['deploy', Server],
              ].map(([name, Icon]) => {
                const I = Icon as typeof Mic;
                return (
                  <div className="card feature-card" key={name as string}>
                    <I size={20} />
                    <strong>{t(`welcome.feature.${name}.title`)}</strong>
                    <p className="muted small">{t(`welcome.feature.${name}.desc`)}</p>
                  </div>
                );
              })}
            </div>
          </div>
        )}
        {step === 'hotkey' && <HotkeyStepView current={handsFree} onCommitted={storeHandsFree} />}
        {step === 'try' && <TryStep handsFree={handsFree} onChange={storeHandsFree} />}
        {step === 'done' && (
          <div className="onboarding-step" data-step="done">
            <Check size={32} />
            <h2>{t('welcome.readyTitle')}</h2>
            <p>
              <TextWithKeyChip text={t('welcome.readyHint')} label={handsFreeLabel(handsFree)} />
            </p>
            <p className="muted" data-testid="ready-sub-hint">{t(closeAction === 'minimize' ? 'desktopTexts.readySubHintNoTray' : 'welcome.readySubHint')}</p>
          </div>
        )}
        <RefusalLine text={handsFreeSetting.error} testId="hands-free-error" />
        <div className="onboarding-nav">
          <div className="dots">
            {ONBOARDING_STEPS.map((s, i) => (
              <span key={s} className={`dot${i === index ? ' current' : ''}`} />
            ))}
          </div>
          <div className="nav-buttons">
            {index > 0 && (
              <button type="button" className="button secondary" onClick={() => setIndex(index - 1)}>
                {t('common.back')}
              </button>
            )}
            {index === 0 && (
              <button type="button" className="button secondary" onClick={finish} data-testid="onboarding-skip">
                {t('common.skip')}
              </button>
            )}
            <button type="button" className="button primary" onClick={last ? finish : () => setIndex(index + 1)} data-testid="onboarding-next">
              {last ? t('welcome.start') : t('common.next')}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
