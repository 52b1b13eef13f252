// The appearance section: the application theme and the overlay's look
// (waveform colours, width, elapsed time, live captions) with a preview.
// Stored values go through the overlay's own normalisers, so the page shows
// what the overlay draws.

import { Info, Plus } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { LinkFailure, useOpenLink } from '../useOpenLink';
import { useStoredSetting } from '../../components/useStoredSetting';
import { Switch } from '../../components/Switch';
import { errorText } from '../../errors/errorCodes';
import { getLanguage } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import {
  normaliseWaveTheme,
  normaliseWidthPreset,
  sanitiseCustomWave,
  WIDTH_PRESETS,
  type CustomWave,
  type WaveTheme,
  type WidthPreset,
} from '../../overlay/appearance';
import { barColours, isTooDark, liftDarkColour, timeColour } from '../../overlay/colours';
import { getRecorder } from '../../recorder';
import { currentThemeId, saveTheme, subscribeTheme, THEME_IDS, THEMES, type ThemeId } from '../../theme/themes';
import { Segmented } from './GeneralSettingsPage';

export const CUSTOM_SAVE_DELAY_MS = 250;
const DOUBAO_STREAMING_PAGE = 'https://console.volcengine.com/speech/app';

const SOLID_PRESETS = ['#f472b6', '#a78bfa', '#60a5fa', '#2dd4bf', '#34d399', '#a3e635', '#fbbf24', '#f87171'];
const GRADIENT_PRESETS: readonly [string, string][] = [
  ['#a78bfa', '#f472b6'],
  ['#60a5fa', '#c084fc'],
  ['#22d3ee', '#a3e635'],
  ['#2dd4bf', '#818cf8'],
  ['#fbbf24', '#f472b6'],
  ['#fb923c', '#f43f5e'],
];
const WAVES: readonly { id: WaveTheme; key: string; bars: string[] | null }[] = [
  { id: 'black-white', key: 'appearance.wave.blackWhite', bars: ['#e2e8f0', '#cbd5e1', '#94a3b8'] },
  { id: 'black-blue', key: 'appearance.wave.blackBlue', bars: ['#22d3ee', '#3b82f6', '#6366f1'] },
  { id: 'black-rainbow', key: 'appearance.wave.blackRainbow', bars: ['#4ade80', '#facc15', '#fb923c', '#f87171'] },
  { id: 'custom', key: 'appearance.wave.custom', bars: null },
];
const WIDTHS: readonly WidthPreset[] = ['long', 'medium', 'short'];

interface Look {
  wave: WaveTheme;
  custom: CustomWave;
  width: WidthPreset;
  showDuration: boolean;
  streaming: boolean;
}

// A refused write is said beside the control that made it.
function Refusal({ text, testId }: { text: string; testId: string }) {
  return text ? (
    <p className="field-error" role="alert" data-testid={testId}>
      {text}
    </p>
  ) : null;
}

const refreshOverlay = () => getRecorder()?.refreshOverlaySettings().catch(() => undefined);

function ColourField({ label, value, onChange }: { label: string; value: string; onChange(hex: string): void }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <span className="colour-field">
      <input type="color" aria-label={label} value={value} onChange={(e) => onChange(e.target.value.toLowerCase())} />
      <input
        className="text-input hex-input"
        aria-label={`${label} HEX`}
        value={text}
        maxLength={7}
        onChange={(e) => {
          const next = e.target.value.startsWith('#') ? e.target.value : `#${e.target.value}`;
          setText(next);
          if (/^#[0-9a-fA-F]{6}$/.test(next)) onChange(next.toLowerCase());
        }}
      />
    </span>
  );
}

function WaveColorEditor({ custom, onChange }: { custom: CustomWave; onChange(next: CustomWave): void }) {
  const t = useTranslate();
  const dark = custom.mode === 'solid' ? isTooDark(custom.from) : isTooDark(custom.from) || isTooDark(custom.to);
  return (
    <div className="wave-editor" data-testid="wave-editor">
      <div className="row">
        <span className="field-label">{t('appearance.wave.customStyle')}</span>
        <Segmented
          options={[
            { value: 'solid', label: t('appearance.wave.solid') },
            { value: 'gradient', label: t('appearance.wave.gradient') },
          ]}
          value={custom.mode}
          onChange={(mode) => onChange({ ...custom, mode })}
        />
      </div>
      {custom.mode === 'solid' ? (
        <div className="row">
          {SOLID_PRESETS.map((c) => (
            <button
              key={c}
              type="button"
              className={custom.from === c ? 'swatch active' : 'swatch'}
              style={{ background: c }}
              aria-label={c.toUpperCase()}
              title={c.toUpperCase()}
              onClick={() => onChange({ ...custom, from: c, to: c })}
            />
          ))}
          {SOLID_PRESETS.includes(custom.from) && <Plus size={14} className="muted" />}
          <ColourField label={t('appearance.wave.color')} value={custom.from} onChange={(hex) => onChange({ ...custom, from: hex, to: hex })} />
        </div>
      ) : (
        <>
          <div className="row">
            {GRADIENT_PRESETS.map(([from, to]) => (
              <button
                key={from + to}
                type="button"
                className={custom.from === from && custom.to === to ? 'swatch wide active' : 'swatch wide'}
                style={{ background: `linear-gradient(90deg, ${from}, ${to})` }}
                aria-label={`${from.toUpperCase()} → ${to.toUpperCase()}`}
                title={`${from.toUpperCase()} → ${to.toUpperCase()}`}
                onClick={() => onChange({ ...custom, from, to })}
              />
            ))}
          </div>
          <div className="row">
            <ColourField label={t('appearance.wave.from')} value={custom.from} onChange={(from) => onChange({ ...custom, from })} />
            <span className="gradient-bar" style={{ background: `linear-gradient(90deg, ${custom.from}, ${custom.to})` }} />
            <ColourField label={t('appearance.wave.to')} value={custom.to} onChange={(to) => onChange({ ...custom, to })} />
          </div>
        </>
      )}
      {dark && (
        <div className="small muted" data-testid="brightened-note">
          {t('appearance.wave.brightened')}{' '}
          <span className="brightened-sample">
            {(custom.mode === 'solid' ? [custom.from] : [custom.from, custom.to]).map((c) => (
              <span key={c} className="swatch small-swatch" style={{ background: liftDarkColour(c) }} title={liftDarkColour(c)} />
            ))}
          </span>
        </div>
      )}
    </div>
  );
}

function OverlayPreview({ look }: { look: Look }) {
  const t = useTranslate();
  const n = WIDTH_PRESETS[look.width].bars;
  const colours = barColours(look.wave, n, look.custom);
  const [heights, setHeights] = useState<number[]>(() => Array(n).fill(3));
  const targets = useRef<number[]>([]);
  const [typed, setTyped] = useState(0);
  const sample = t('appearance.streamingPreviewText');

  useEffect(() => {
    const timer = setInterval(() => {
      setHeights((prev) => {
        const current = prev.length === n ? prev : Array(n).fill(3);
        return current.map((h, i) => {
          if (targets.current[i] === undefined || Math.abs(targets.current[i] - h) < 0.5) targets.current[i] = 3 + Math.random() * 15;
          return h + (targets.current[i] - h) * 0.15;
        });
      });
    }, 1000 / 30);
    return () => clearInterval(timer);
  }, [n]);

  useEffect(() => {
    if (!look.streaming) return;
    let at = 0;
    let timer: ReturnType<typeof setTimeout>;
    const step = () => {
      at = at >= sample.length ? 0 : at + 1;
      setTyped(at);
      timer = setTimeout(step, at >= sample.length ? 1600 : 130);
    };
    timer = setTimeout(step, 130);
    return () => clearTimeout(timer);
  }, [look.streaming, sample]);

  return (
    <div className="overlay-preview-box" data-testid="overlay-preview">
      {look.streaming && (
        <div className="preview-bubble">
          <span className="preview-bubble-label">{t('appearance.streamingPreviewLabel')}</span>
          <span>{sample.slice(0, typed)}</span>
        </div>
      )}
      <div className="preview-pill">
        {colours.map((c, i) => {
          const h = heights[i] ?? 3;
          return <span key={i} className="preview-bar" style={{ background: c, height: h, opacity: 0.7 + (h / 18) * 0.3 }} />;
        })}
        {look.showDuration && (
          <span className="preview-time" style={{ color: timeColour(look.wave, look.custom, 120) }}>
            3.2s
          </span>
        )}
      </div>
      <p className="small muted">{t('appearance.overlayPreview')}</p>
    </div>
  );
}

export function AppearancePage() {
  const t = useTranslate();
  const link = useOpenLink();
  const theme = useSyncExternalStore(subscribeTheme, currentThemeId);
  const [themeError, setThemeError] = useState('');
  const wave = useStoredSetting<WaveTheme>('overlayWaveTheme', 'black-rainbow', normaliseWaveTheme, refreshOverlay);
  const custom = useStoredSetting<CustomWave>('overlayWaveCustom', sanitiseCustomWave(null), sanitiseCustomWave, refreshOverlay);
  const width = useStoredSetting<WidthPreset>('overlayWidth', 'short', normaliseWidthPreset, refreshOverlay);
  const showDuration = useStoredSetting<boolean>('overlayShowDuration', true, (v) => v !== false, refreshOverlay);
  const streaming = useStoredSetting<boolean>('streamingDisplayEnabled', false, (v) => v === true, refreshOverlay);
  // Colours being dragged: shown at once, stored once they rest.
  const [draft, setDraft] = useState<CustomWave | null>(null);
  const [visible, setVisible] = useState(false);
  const pendingCustom = useRef<CustomWave | null>(null);
  const customTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const storeCustom = useRef(custom.set);
  storeCustom.current = custom.set;

  const read = wave.value !== null && custom.value !== null && width.value !== null && showDuration.value !== null && streaming.value !== null;
  const look: Look = {
    wave: wave.value ?? 'black-rainbow',
    custom: draft ?? custom.value ?? sanitiseCustomWave(null),
    width: width.value ?? 'short',
    showDuration: showDuration.value ?? true,
    streaming: streaming.value ?? false,
  };

  useEffect(() => {
    if (!read) return;
    // Two frames later, so nothing animates from a default into the stored value.
    let live = true;
    requestAnimationFrame(() => requestAnimationFrame(() => live && setVisible(true)));
    return () => {
      live = false;
    };
  }, [read]);

  const flushCustom = () => {
    clearTimeout(customTimer.current);
    const pending = pendingCustom.current;
    pendingCustom.current = null;
    if (!pending) return;
    void storeCustom.current(pending).then(() => setDraft((d) => (d === pending ? null : d)));
  };
  useEffect(() => flushCustom, []);

  const changeCustom = (next: CustomWave) => {
    setDraft(next);
    pendingCustom.current = next;
    clearTimeout(customTimer.current);
    customTimer.current = setTimeout(flushCustom, CUSTOM_SAVE_DELAY_MS);
  };

  const chooseTheme = async (id: ThemeId) => {
    setThemeError('');
    // A refused theme is put back by the theme itself.
    await saveTheme(id).catch((e: unknown) => setThemeError(t('writeFailed.save', { message: errorText(e) })));
  };

  return (
    <div className="settings-page" data-testid="appearance-page">
      <h1 className="page-title">{t('appearance.title')}</h1>
      <section className="card">
        <h2 className="card-title">{t('appearance.appTheme')}</h2>
        <div className="theme-options">
          {THEME_IDS.map((id) => (
            <button
              key={id}
              type="button"
              className={theme === id ? 'theme-option active' : 'theme-option'}
              aria-pressed={theme === id}
              data-testid={`theme-${id}`}
              onClick={() => void chooseTheme(id)}
            >
              <span className="theme-preview">
                {THEMES[id].preview.map((c, i) => (
                  <span key={i} style={{ background: c }} />
                ))}
              </span>
              <span>{t(THEMES[id].nameKey)}</span>
            </button>
          ))}
        </div>
        <Refusal text={themeError} testId="theme-error" />
      </section>
      <section className={visible ? 'card' : 'card invisible'} data-testid="overlay-style">
        <h2 className="card-title">{t('appearance.overlayStyle')}</h2>
        <div className="card-body">
            <span className="field-label">{t('appearance.waveTheme')}</span>
            <div className="wave-options">
              {WAVES.map((w) => (
                <button
                  key={w.id}
                  type="button"
                  className={look.wave === w.id ? 'wave-option active' : 'wave-option'}
                  aria-pressed={look.wave === w.id}
                  data-testid={`wave-${w.id}`}
                  onClick={() => void wave.set(w.id)}
                >
                  <span className="wave-sample">
                    {(w.bars ?? barColours('custom', 4, look.custom)).map((c, i) => (
                      <span key={i} style={{ background: c, height: 6 + ((i * 5) % 12) }} />
                    ))}
                  </span>
                  <span>{t(w.key)}</span>
                </button>
              ))}
            </div>
            <Refusal text={wave.error} testId="wave-error" />
            {look.wave === 'custom' && <WaveColorEditor custom={look.custom} onChange={changeCustom} />}
            <Refusal text={custom.error} testId="wave-custom-error" />
            <div className="row">
              <span className="field-label grow">{t('appearance.overlayWidth')}</span>
              <Segmented
                testId="overlay-width"
                options={WIDTHS.map((w) => ({ value: w, label: t(`appearance.width.${w}`) }))}
                value={look.width}
                onChange={(w) => void width.set(w)}
              />
            </div>
            <Refusal text={width.error} testId="width-error" />
            <div className="card-head">
              <div>
                <span className="field-label">{t('appearance.showDuration')}</span>
                <p className="small muted">{t('appearance.showDurationDesc')}</p>
              </div>
              <Switch
                checked={look.showDuration}
                label={t('appearance.showDuration')}
                testId="show-duration"
                onChange={(v) => void showDuration.set(v)}
              />
            </div>
            <Refusal text={showDuration.error} testId="show-duration-error" />
            <div className="card-head">
              <div>
                <span className="field-label row">
                  {t('appearance.streaming')}
                  <span className="info-icon" title={`${t('appearance.streamingHelp')}\n${t('appearance.streamingSetupNote')}`}>
                    <Info size={14} />
                  </span>
                </span>
                <p className="small muted">
                  {t('appearance.streamingDesc')}
                  {t('appearance.streamingShortNote')}
                  <button type="button" className="link-button" onClick={() => link.open(DOUBAO_STREAMING_PAGE)}>
                    {t('appearance.streamingActivate')}
                  </button>
                </p>
              </div>
              <Switch
                checked={look.streaming}
                label={t('appearance.streaming')}
                testId="live-captions"
                onChange={(v) => {
                  getRecorder()?.setStreamingDisplayCache(v);
                  void streaming.set(v).then((stored) => stored || getRecorder()?.setStreamingDisplayCache(!v));
                }}
              />
            </div>
            <Refusal text={streaming.error} testId="live-captions-error" />
            <LinkFailure failure={link.failure} />
            <OverlayPreview key={getLanguage()} look={look} />
          </div>
      </section>
    </div>
  );
}
