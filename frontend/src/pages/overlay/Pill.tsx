import { Mic, Sparkles } from 'lucide-react';
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslate } from '../../i18n/useTranslate';
import { barColours, processingColour, timeColour } from '../../overlay/colours';
import {
  barOpacity,
  fitBars,
  runningTime,
  showsLiveCaption,
  showsMicBadge,
  thinkingTextKey,
  visibleBarCount,
  type PageState,
} from '../../overlay/pageModel';

export function PillStack({ s }: { s: PageState }) {
  const t = useTranslate();
  // Bars that were showing collapse to the left when the result starts being prepared.
  const previous = useRef(s.state);
  const collapsing = s.state === 'thinking' && previous.current === 'listening';
  useLayoutEffect(() => {
    previous.current = s.state;
  }, [s.state]);
  return (
    <div className="ov-stack" data-overlay-content="">
      {showsMicBadge(s) ? (
        <div className="ov-mic-badge">
          <Mic size={11} />
          <span>{t(s.micSourceMode === 'fixed' ? 'overlay.micSourceFixed' : 'overlay.micSourceAuto', { label: s.micSourceLabel })}</span>
        </div>
      ) : null}
      {showsLiveCaption(s) ? <LiveCaption text={s.streamingText} /> : null}
      <AnimatedPill presentationId={s.presentationId}>
        <PillContent s={s} collapsing={collapsing} />
      </AnimatedPill>
    </div>
  );
}

function LiveCaption({ text }: { text: string }) {
  const t = useTranslate();
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    // The latest words matter: keep the end of the text in view.
    if (scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
  }, [text]);
  return (
    <div className="ov-caption">
      <div className="ov-caption-label">{t('overlay.liveCaption')}</div>
      <div className="ov-caption-text" ref={scroller}>
        {text === '' ? <span className="ov-dim">{t('overlay.listening')}</span> : <span>{text}</span>}
        {text === '' ? null : <span className="ov-caret" />}
      </div>
      <span className="ov-caption-pointer" />
    </div>
  );
}

/** The pill's box; its width follows the content, animated within one presentation. */
function AnimatedPill({ presentationId, children }: { presentationId: number; children: ReactNode }) {
  const inner = useRef<HTMLDivElement>(null);
  const shownFor = useRef(presentationId);
  const [box, setBox] = useState<{ width: number | null; animate: boolean; growing: boolean }>({ width: null, animate: false, growing: false });
  useLayoutEffect(() => {
    const el = inner.current;
    if (!el) return undefined;
    const measure = () => {
      const width = Math.ceil(el.offsetWidth);
      const samePresentation = shownFor.current === presentationId;
      shownFor.current = presentationId;
      setBox((prev) => {
        if (prev.width !== null && samePresentation && Math.abs(prev.width - width) < 1) return prev;
        const animate = samePresentation && prev.width !== null;
        return { width, animate, growing: animate && width > (prev.width ?? 0) };
      });
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [presentationId]);
  const className = ['ov-pill', box.animate ? 'ov-pill-animate' : '', box.growing ? 'ov-pill-growing' : ''].filter(Boolean).join(' ');
  return (
    <div className={className} style={box.width === null ? undefined : { width: box.width }}>
      <div className="ov-pill-inner" ref={inner}>
        {children}
      </div>
    </div>
  );
}

function PillContent({ s, collapsing }: { s: PageState; collapsing: boolean }) {
  const t = useTranslate();
  switch (s.state) {
    case 'waiting':
    case 'listening':
      return s.phase === 'preparing' ? <PreparingDots /> : <Listening s={s} />;
    case 'thinking':
      return <Thinking s={s} collapsing={collapsing} />;
    case 'error':
      return <span className="ov-pill-text ov-error-text">{s.errorMessage || t('overlay.genericError')}</span>;
    case 'toast':
      return <span className={s.toastTone === 'warn' ? 'ov-pill-text ov-toast ov-toast-warn' : 'ov-pill-text ov-toast'}>{s.toastText}</span>;
    default:
      return null;
  }
}

function PreparingDots() {
  return (
    <span className="ov-dots" aria-hidden="true">
      <span />
      <span />
      <span />
    </span>
  );
}

function Listening({ s }: { s: PageState }) {
  const t = useTranslate();
  const time = runningTime(s.elapsed);
  const warningShown = s.warning !== '';
  const colours = useMemo(() => barColours(s.theme, s.barCount, s.customWave), [s.theme, s.barCount, s.customWave]);
  if (warningShown && s.warningTone === 'error') return <span className="ov-pill-text ov-warning ov-warning-error">{s.warning}</span>;
  const countdownShown = s.showDuration && time.countdown;
  const shown = visibleBarCount(s.barCount, warningShown, countdownShown);
  const heights = fitBars(s.bars, s.barCount).slice(0, shown);
  return (
    <>
      <span className="ov-bars" data-bars={shown}>
        {heights.map((h, i) => (
          <span key={i} className="ov-bar" style={{ height: h, opacity: barOpacity(h), background: colours[i] }} />
        ))}
      </span>
      {s.showDuration ? (
        <span
          className={['ov-time', time.countdown ? 'ov-countdown' : '', time.pulsing ? 'ov-pulse' : ''].filter(Boolean).join(' ')}
          style={{ color: timeColour(s.theme, s.customWave, time.remaining) }}
        >
          {time.countdown ? t('recording.remainingSeconds', { seconds: time.remaining }) : `${time.seconds}s`}
        </span>
      ) : null}
      {warningShown ? <span className="ov-pill-text ov-warning">{s.warning}</span> : null}
    </>
  );
}

function Thinking({ s, collapsing }: { s: PageState; collapsing: boolean }) {
  const t = useTranslate();
  const colour = processingColour(s.theme, s.customWave);
  const text = t(thinkingTextKey(s.thinkingNote, s.thinkingAi));
  return (
    <>
      {collapsing ? <span className="ov-bars-collapse" /> : null}
      <span className="ov-track">
        <span
          key={`${s.presentationId}:${s.estimateSec}:${s.thinkingNote ?? ''}`}
          className="ov-fill"
          style={{ background: colour, animationDuration: `${s.estimateSec}s, 30s`, animationDelay: `0s, ${s.estimateSec}s` }}
        />
      </span>
      <span className="ov-processing" style={{ color: colour }}>
        {s.thinkingAi && s.thinkingNote !== 'late' ? <Sparkles size={12} /> : null}
        <span className="ov-pill-text">{text}</span>
      </span>
    </>
  );
}
