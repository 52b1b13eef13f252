// The page's socket to the companion server as React state, for every view
// that draws it (the sidebar's icon, the voice-engine badge).

import { useSyncExternalStore } from 'react';
import { getCompanionConnection } from '../recorder';
import type { ConnectionStatus } from '../config/companionHealth';

const noSubscription = () => () => undefined;

export function useConnectionStatus(): ConnectionStatus {
  const connection = getCompanionConnection();
  return useSyncExternalStore(
    connection ? (listener: () => void) => connection.onStatus(listener) : noSubscription,
    () => connection?.status ?? 'disconnected',
  );
}
