// The page's socket to the companion server as React state, for every view
// that draws it (the sidebar's icon, the voice-engine badge), judged with
// what is known of the server behind it.

import { useSyncExternalStore } from 'react';
import { companionView, lastVerdict, subscribeVerdict, type CompanionView, type ConnectionStatus } from '../config/companionHealth';
import { getCompanionConnection } from '../recorder';

const noSubscription = () => () => undefined;

export function useConnectionStatus(): ConnectionStatus {
  const connection = getCompanionConnection();
  return useSyncExternalStore(
    connection ? (listener: () => void) => connection.onStatus(listener) : noSubscription,
    () => connection?.status ?? 'disconnected',
  );
}

export function useCompanionView(): CompanionView {
  const status = useConnectionStatus();
  return companionView(status, useSyncExternalStore(subscribeVerdict, lastVerdict));
}
