// The sidebar's status icon: the companion server's connection as judged in
// work mode "server", the mode's readiness in the others.

import type { CompanionView } from '../config/companionHealth';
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

const MODE_NAMES: Record<WorkMode, string> = { server: 'mode.server', cloud_api: 'mode.cloudApi', local: 'mode.local' };

export function statusIconView(mode: WorkMode, companion: CompanionView, readiness: ModeReadiness, t: Translate): StatusIconView {
  const name = t(MODE_NAMES[mode]);
  if (mode === 'server') {
    const { tone, pulsing, label } = companion;
    return { mode, tone, pulsing, tooltip: t('mode.tooltipDetail', { mode: name, detail: t(label) }) };
  }
  if (!readiness.ready) {
    return { mode, tone: 'warning', pulsing: false, tooltip: t('mode.tooltipNotReady', { mode: name, reason: readiness.reason || t('mode.notReadyFallback') }) };
  }
  return { mode, tone: 'plain', pulsing: false, tooltip: readiness.detail ? t('mode.tooltipDetail', { mode: name, detail: readiness.detail }) : name };
}

/** The work-mode status as the icon reads it: only a mode known not to be ready warns. */
export function readinessOf(status: { ready: boolean | null; blockedReason: string; detail: string }): ModeReadiness {
  return { ready: status.ready !== false, reason: status.blockedReason || undefined, detail: status.detail || undefined };
}
