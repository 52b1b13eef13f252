import { useSyncExternalStore } from 'react';
import { bridgeConnectionState, onBridgeConnection } from '../../bridge/core';
import { useTranslate } from '../../i18n/useTranslate';

/** Says so while the page cannot reach the program; nothing otherwise. */
export function BridgeUnreachable() {
  const t = useTranslate();
  const state = useSyncExternalStore(onBridgeConnection, bridgeConnectionState, bridgeConnectionState);
  if (state !== 'unreachable') return null;
  return (
    <div className="bridge-unreachable" role="alert" data-testid="bridge-unreachable">
      <strong>{t('bridge.unreachableTitle')}</strong>
      <p className="muted">{t('bridge.unreachableDetail')}</p>
    </div>
  );
}
