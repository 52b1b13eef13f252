// The element and React root a component test renders into, fresh for
// each test and gone after it, with the fake bridge the test installed.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, vi } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import { setLanguage } from '../i18n';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface MountPoint {
  host: HTMLDivElement;
  root: Root;
}

/** Call once at the top of a test file; the root unmounts before the bridge goes. */
export function mountPerTest(): MountPoint {
  const point = {} as MountPoint;
  beforeEach(() => {
    point.host = document.createElement('div');
    document.body.append(point.host);
    point.root = createRoot(point.host);
  });
  afterEach(() => {
    act(() => point.root.unmount());
    point.host.remove();
    uninstallFakeBridge();
  });
  return point;
}

export interface FakeTimedPage extends MountPoint {
  /** The element with this data-testid anywhere in the document (dialogs render outside the host). */
  byTestId(id: string): HTMLElement | null;
  /** Lets pending promises and zero-delay timers run, inside act. */
  flush(): Promise<void>;
}

/**
 * A mount for page tests under fake timers, in English: the timers and the
 * language are set before each test and put back after it (Chinese is the
 * program's starting language).
 */
export function mountWithFakeTimers(): FakeTimedPage {
  const point = mountPerTest() as FakeTimedPage;
  point.byTestId = (id) => document.querySelector<HTMLElement>(`[data-testid=${id}]`);
  point.flush = () =>
    act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
      await vi.advanceTimersByTimeAsync(0);
    });
  beforeEach(() => {
    vi.useFakeTimers();
    setLanguage('en');
  });
  afterEach(() => {
    vi.useRealTimers();
    setLanguage('zh-CN');
  });
  return point;
}

/**
 * Waits, under real timers, until `done()` holds, letting promises, timers
 * and renders run in between; a busy machine only makes it wait longer.
 * Fails with `what` once `limitMs` has passed, which only a hang reaches.
 */
export async function waitUntil(done: () => boolean, what: string, limitMs = 30_000): Promise<void> {
  const deadline = Date.now() + limitMs;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 10)));
  }
}
