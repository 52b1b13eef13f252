// The only door to the native layer.
export {
  invoke,
  listen,
  emit,
  emitTo,
  subscribe,
  isBridgeReady,
  currentWindowLabel,
  bridgeConnectionState,
  onBridgeConnection,
  whenBridgeOpen,
} from './core';
export type { BridgeTransport, CommandArgs, ConnectionState, EventHandler, Unlisten } from './transport';
export { framedBody } from './framing';
export * from './commands';
export * from './events';
export * from './settings';
export { SETTINGS_DEFAULTS } from './settingsDefaults';
