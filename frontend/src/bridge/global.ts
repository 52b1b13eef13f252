// The framework's page-side interface on the window object, as web-view
// frameworks offer it to page scripts; the end-to-end tests drive it.

import { currentWindowLabel, emit, emitTo, invoke, listen } from './core';

declare global {
  interface Window {
    __VOKRA__?: {
      label: string | null;
      invoke: typeof invoke;
      listen: typeof listen;
      emit: typeof emit;
      emitTo: typeof emitTo;
    };
  }
}

export function exposeBridgeGlobal(): void {
  window.__VOKRA__ = { label: currentWindowLabel(), invoke, listen, emit, emitTo };
}
