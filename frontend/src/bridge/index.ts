// The only door to the native layer.
export { invoke, listen, emit, emitTo, subscribe, isBridgeReady, currentWindowLabel } from './core';
export type { BridgeTransport, CommandArgs, EventHandler, Unlisten } from './transport';
export { framedBody } from './framing';
export * from './commands';
export * from './events';
export * from './settings';
export { SETTINGS_DEFAULTS } from './settingsDefaults';
