// The page draws the window's title bar, so it tells the native side where
// that caption is: the title bar without its buttons. A press there moves
// the window; the buttons keep their clicks. Sent again whenever the layout
// or the pixel scale changes it, and only then.

import { setDragRegions, type DragRegion } from '../bridge';

type Box = Pick<DOMRect, 'left' | 'top' | 'right' | 'bottom'>;

/** The title bar left and right of its buttons, in device pixels (rounded the way the screen is). */
export function captionRegions(bar: Box, buttons: Box | null, scale: number): DragRegion[] {
  const px = (v: number) => Math.round(v * scale);
  const top = px(bar.top);
  const height = px(bar.bottom) - top;
  const spans: Array<[number, number]> = buttons
    ? [
        [bar.left, Math.min(buttons.left, bar.right)],
        [Math.max(buttons.right, bar.left), bar.right],
      ]
    : [[bar.left, bar.right]];
  const out: DragRegion[] = [];
  for (const [from, to] of spans) {
    const x = px(from);
    const width = px(to) - x;
    if (width > 0 && height > 0) out.push({ x, y: top, width, height });
  }
  return out;
}

/**
 * Keeps the native side told where `bar` (less `buttons`) is while both are
 * in the document; answers the stop. A failed call is tried again at the
 * next change.
 */
export function reportCaption(bar: HTMLElement, buttons: HTMLElement | null): () => void {
  if (typeof ResizeObserver === 'undefined' || typeof window.matchMedia !== 'function') return () => undefined;
  let sent = '';
  let frame = 0;
  const measure = () => {
    frame = 0;
    const regions = captionRegions(bar.getBoundingClientRect(), buttons?.getBoundingClientRect() ?? null, window.devicePixelRatio || 1);
    const text = JSON.stringify(regions);
    if (text === sent) return;
    sent = text;
    setDragRegions(regions).catch((error) => {
      sent = '';
      console.warn('[window] drag regions not set:', error);
    });
  };
  // Several changes in one frame (a window being sized) are measured once.
  const schedule = () => {
    if (frame === 0) frame = requestAnimationFrame(measure);
  };
  const observer = new ResizeObserver(schedule);
  observer.observe(bar);
  if (buttons) observer.observe(buttons);
  window.addEventListener('resize', schedule);
  // The pixel scale changes when the window goes to another monitor or is zoomed.
  let scaleQuery: MediaQueryList | null = null;
  const watchScale = () => {
    scaleQuery?.removeEventListener('change', onScale);
    scaleQuery = window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
    scaleQuery.addEventListener('change', onScale);
  };
  const onScale = () => {
    watchScale();
    schedule();
  };
  watchScale();
  measure();
  return () => {
    observer.disconnect();
    window.removeEventListener('resize', schedule);
    scaleQuery?.removeEventListener('change', onScale);
    if (frame !== 0) cancelAnimationFrame(frame);
  };
}
