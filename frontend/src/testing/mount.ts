// The element and React root a component test renders into, fresh for
// each test and gone after it, with the fake bridge the test installed.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';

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
