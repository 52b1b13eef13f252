// The render acknowledgement's measurements, taken from the live document.

import type { RenderMeasure } from '../../overlay/pageController';

export function measureRender(doc: Document, win: Window): RenderMeasure {
  const root = doc.getElementById('root') ?? doc.documentElement;
  const rootBox = root.getBoundingClientRect();
  const content = doc.querySelector<HTMLElement>('[data-overlay-content]');
  const box = content?.getBoundingClientRect();
  const style = content ? win.getComputedStyle(content) : null;
  return {
    documentVisibility: doc.visibilityState,
    rootWidth: rootBox.width,
    rootHeight: rootBox.height,
    contentWidth: box?.width ?? 0,
    contentHeight: box?.height ?? 0,
    clippedTop: box ? Math.max(0, -box.top) : 0,
    devicePixelRatio: win.devicePixelRatio,
    viewportWidth: win.innerWidth,
    viewportHeight: win.innerHeight,
    display: style?.display ?? 'missing',
    visibility: style?.visibility ?? 'missing',
    opacity: style?.opacity ?? 'missing',
  };
}
