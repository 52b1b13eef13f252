import { Minus, Square, X } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { close, maximize, minimize } from '../../bridge';
import { getAiEnabled, getAiSwitchRefusal, isAiEnabledLoaded, setAiEnabled, subscribeAiEnabled } from '../../cleanup/aiSwitch';
import { ActivePresetIndicator, builtinPresetNameKey, isBuiltinPresetId } from '../../cleanup/presets';
import { Switch } from '../../components/Switch';
import { reportCaption } from '../../shell/caption';
import { useTranslate } from '../../i18n/useTranslate';
import { useServerCleanupMissing } from '../useAiEnabled';

const ignore = (call: () => Promise<unknown>) => () => void call().catch((e) => console.warn('[window]', e));

function useActivePresetName(): string {
  const t = useTranslate();
  const [preset, setPreset] = useState(ActivePresetIndicator.get());
  useEffect(() => {
    setPreset(ActivePresetIndicator.get());
    return ActivePresetIndicator.subscribe(setPreset);
  }, []);
  if (isBuiltinPresetId(preset.id)) return t(builtinPresetNameKey(preset.id));
  return preset.name || t('titleBar.defaultPreset');
}

/**
 * Drawn once the stored state is known; it animates only from the frame
 * after its first draw. When the server that would clean up has said it
 * cannot, the switch shows off and cannot be flipped, while the stored
 * choice stays as the user left it for a server that can.
 */
function AiCleanupSwitch() {
  const t = useTranslate();
  const enabled = useSyncExternalStore(subscribeAiEnabled, getAiEnabled);
  const loaded = useSyncExternalStore(subscribeAiEnabled, isAiEnabledLoaded);
  const unavailable = useServerCleanupMissing();
  const presetName = useActivePresetName();
  const error = useSyncExternalStore(subscribeAiEnabled, getAiSwitchRefusal);
  const [animated, setAnimated] = useState(false);
  useEffect(() => {
    if (!loaded) return;
    const frame = requestAnimationFrame(() => setAnimated(true));
    return () => cancelAnimationFrame(frame);
  }, [loaded]);
  if (!loaded) return null;
  // A refusal is said beside the switch, whichever control or key flipped it.
  const flip = (next: boolean) => void setAiEnabled(next).catch(() => undefined);
  const title = unavailable ? t('desktopTexts.serverNoCleanup') : t('titleBar.presetTooltip', { name: presetName });
  return (
    <label className="titlebar-switch" title={title}>
      <span>{t('titleBar.aiCleanup')}</span>
      <Switch
        checked={enabled && !unavailable}
        disabled={unavailable}
        label={t('titleBar.aiCleanupToggle')}
        className={animated ? 'animated' : undefined}
        testId="ai-switch"
        onChange={flip}
      />
      {error && (
        <span className="titlebar-error" role="alert" title={error} data-testid="ai-switch-error">
          {error}
        </span>
      )}
    </label>
  );
}

/** The frameless window's caption: drag region, product name, the clean-up switch and window buttons. */
export function TitleBar({ inert = false }: { inert?: boolean }) {
  const t = useTranslate();
  const bar = useRef<HTMLElement>(null);
  const buttons = useRef<HTMLDivElement>(null);
  useEffect(() => (bar.current ? reportCaption(bar.current, buttons.current) : undefined), []);
  return (
    <header className="titlebar" data-testid="titlebar" ref={bar} inert={inert}>
      <div className="titlebar-brand">
        <img src="./icon.svg" alt="" width={18} height={18} />
        <span className="product-name">Vokra</span>
      </div>
      <div className="titlebar-buttons" ref={buttons}>
        <AiCleanupSwitch />
        <button type="button" aria-label={t('window.minimize')} title={t('window.minimize')} onClick={ignore(minimize)}>
          <Minus size={14} />
        </button>
        <button type="button" aria-label={t('window.maximize')} title={t('window.maximize')} onClick={ignore(maximize)}>
          <Square size={12} />
        </button>
        <button type="button" className="close" aria-label={t('window.close')} title={t('window.close')} onClick={ignore(close)}>
          <X size={14} />
        </button>
      </div>
    </header>
  );
}
