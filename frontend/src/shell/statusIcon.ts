// The sidebar's status icon: the companion server's connection in work mode
// "server", the mode's readiness in the others.

import type { ConnectionStatus } from '../recorder/types';
import type { WorkMode } from './startup';

export type Tone = 'success' | 'warning' | 'muted' | 'destructive' | 'plain';

export interface StatusIconView {
  mode: WorkMode;
  tone: Tone;
  pulsing: boolean;
  tooltip: string;
}

export interface ModeReadiness {
  ready: boolean;
  reason?: string;
  detail?: string;
}

type Translate = (key: string, params?: Record<string, string | number>) => string;

const CONNECTION_TONES: Record<ConnectionStatus, Tone> = {
  connected: 'success',
  connecting: 'warning',
  disconnected: 'muted',
  error: 'destructive',
};

const MODE_NAMES: Record<WorkMode, string> = { server: 'mode.server', cloud_api: 'mode.cloudApi', local: 'mode.local' };

export function statusIconView(mode: WorkMode, connection: ConnectionStatus, readiness: ModeReadiness, t: Translate): StatusIconView {
  const name = t(MODE_NAMES[mode]);
  if (mode === 'server') {
    return {
      mode,
      tone: CONNECTION_TONES[connection],
      pulsing: connection === 'connecting',
      tooltip: t('mode.tooltipDetail', { mode: name, detail: t(`connection.${connection}`) }),
    };
  }
  if (!readiness.ready) {
    return { mode, tone: 'warning', pulsing: false, tooltip: t('mode.tooltipNotReady', { mode: name, reason: readiness.reason || t('mode.notReadyFallback') }) };
  }
  return { mode, tone: 'plain', pulsing: false, tooltip: readiness.detail ? t('mode.tooltipDetail', { mode: name, detail: readiness.detail }) : name };
}

type ReadinessSource = (mode: Exclude<WorkMode, 'server'>) => Promise<ModeReadiness>;

// This build has no recognition path for the other modes, so they are not
// ready until the mode's owner says otherwise.
let readinessSource: ReadinessSource = async () => ({ ready: false });

/** The owner of the other modes' status answers for them. */
export function setModeReadinessSource(source: ReadinessSource | null): void {
  readinessSource = source ?? (async () => ({ ready: false }));
}

export async function modeReadiness(mode: WorkMode): Promise<ModeReadiness> {
  if (mode === 'server') return { ready: true };
  try {
    return await readinessSource(mode);
  } catch (error) {
    return { ready: false, reason: String(error instanceof Error ? error.message : error) };
  }
}
