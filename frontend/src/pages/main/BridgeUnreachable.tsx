import { useSyncExternalStore } from 'react';
import { bridgeConnectionState, onBridgeConnection } from '../../bridge/core';
import { useTranslate } from '../../i18n/useTranslate';

/** Says so while the page cannot reach the program, or after another page took its place; nothing otherwise. */
export function BridgeUnreachable() {
  const t = useTranslate();
  const state = useSyncExternalStore(onBridgeConnection, bridgeConnectionState, bridgeConnectionState);
  if (state === 'replaced') {
    return (
      <div className="bridge-unreachable" role="alert" data-testid="bridge-replaced">
        <strong>{t('bridge.replacedTitle')}</strong>
        <p className="muted">{t('bridge.replacedDetail')}</p>
      </div>
    );
  }
  if (state !== 'unreachable') return null;
  return (
    <div className="bridge-unreachable" role="alert" data-testid="bridge-unreachable">
      <strong>{t('bridge.unreachableTitle')}</strong>
      <p className="muted">{t('bridge.unreachableDetail')}</p>
    </div>
  );
}
