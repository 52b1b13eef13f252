// Whether a final text is pasted into the target application or handed back
// to the user on the result card, and how a paste's answer is judged.

import { getProbeResult, pasteText } from '../bridge/commands';
import { errorText } from '../errors/errorCodes';
import { addRuntimeEvent } from '../debug/debugLog';

export type ProbeReport = Record<string, unknown> & { editable?: unknown; hwnd?: unknown; focusHwnd?: unknown };

export interface PasteResult {
  ok: boolean;
  strategy?: string | null;
  reason?: string | null;
  detail?: string | null;
}

export type InsertionOutcome = { kind: 'inserted' } | { kind: 'fallback'; reason: string } | { kind: 'stale' };

/** A paste by simulated input that took this long may not have landed. */
export const UNCONFIRMED_PASTE_MS = 1200;

export interface InsertOptions {
  runId: number;
  probeResult: ProbeReport | null;
  finalReceivedAt: number;
  protectClipboard: boolean;
  isCurrent: () => boolean;
  waitForModifierRelease: () => Promise<void>;
  beforeIrreversiblePaste: () => Promise<void>;
}

export async function probeNow(): Promise<ProbeReport> {
  const fallback = (detail: string) => ({ editable: false, hwnd: '0', process: '-', detail });
  try {
    const report = await getProbeResult();
    return report && typeof report === 'object' ? (report as ProbeReport) : fallback('no_api');
  } catch {
    return fallback('probe_error');
  }
}

const handle = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

export async function pasteThroughNative(text: string, probe: ProbeReport, protectClipboard: boolean): Promise<PasteResult> {
  try {
    const result = await pasteText(text, handle(probe.hwnd), handle(probe.focusHwnd), protectClipboard);
    if (!result || typeof result !== 'object') return { ok: false, reason: 'no_result' };
    return result as PasteResult;
  } catch (error) {
    return { ok: false, reason: 'paste_exception', detail: errorText(error) };
  }
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

export async function insertText(text: string, options: InsertOptions): Promise<InsertionOutcome> {
  const decidedAt = Date.now();
  const probe = options.probeResult ?? (await probeNow());
  if (!options.isCurrent()) return { kind: 'stale' };
  const completedAt = num(probe.completedAt);
  const startedAt = num(probe.startedAt);
  addRuntimeEvent('info', 'recorder', 'Paste decision', {
    runId: options.runId, probeId: probe.probeId, editable: probe.editable, gate: probe.gate, hwnd: probe.hwnd,
    focusHwnd: probe.focusHwnd, pid: probe.pid, process: probe.process, verdict: probe.verdict,
    isCurrentAppProcess: probe.isCurrentAppProcess, windowClass: probe.windowClass, focusClass: probe.focusClass,
    usedCapturedProbe: options.probeResult !== null,
    probeAgeMs: completedAt !== undefined ? decidedAt - completedAt : undefined,
    probeDurationMs: completedAt !== undefined && startedAt !== undefined ? completedAt - startedAt : undefined,
    finalToDecisionMs: options.finalReceivedAt > 0 ? decidedAt - options.finalReceivedAt : undefined,
    detail: probe.detail, textLen: text.length,
  });
  if (probe.isCurrentAppProcess === true)
    addRuntimeEvent('info', 'recorder', 'Target is Vokra; using native paste instead of renderer insertion', {
      probeId: probe.probeId, editable: probe.editable, hwnd: probe.hwnd, focusHwnd: probe.focusHwnd,
    });
  if (probe.editable !== true) {
    addRuntimeEvent('info', 'recorder', 'Target is not editable; showing fallback card', {
      probeId: probe.probeId, pid: probe.pid, process: probe.process, verdict: probe.verdict, gate: probe.gate,
      isCurrentAppProcess: probe.isCurrentAppProcess, detail: probe.detail,
    });
    return options.isCurrent() ? { kind: 'fallback', reason: 'not_editable' } : { kind: 'stale' };
  }
  await options.waitForModifierRelease();
  if (!options.isCurrent()) return { kind: 'stale' };
  await options.beforeIrreversiblePaste();
  if (!options.isCurrent()) return { kind: 'stale' };

  const pasteStartedAt = Date.now();
  const result = await pasteThroughNative(text, probe, options.protectClipboard);
  if (!options.isCurrent()) return { kind: 'stale' };
  const now = Date.now();
  const timing = {
    strategy: result.strategy, gate: probe.gate, detail: result.detail,
    finalToPasteDoneMs: options.finalReceivedAt > 0 ? now - options.finalReceivedAt : undefined,
    pasteExecMs: now - pasteStartedAt,
  };
  if (result.ok && result.strategy === 'send_input' && timing.pasteExecMs >= UNCONFIRMED_PASTE_MS) {
    addRuntimeEvent('warn', 'recorder', 'External text insertion unconfirmed; showing fallback card', timing);
    return { kind: 'fallback', reason: 'paste_unconfirmed' };
  }
  if (result.ok) {
    addRuntimeEvent('info', 'recorder', 'External text insertion succeeded', timing);
    return { kind: 'inserted' };
  }
  addRuntimeEvent(result.reason === 'paste_exception' ? 'error' : 'warn', 'recorder',
    'External text insertion failed; showing fallback card', { ...timing, reason: result.reason });
  return { kind: 'fallback', reason: result.reason || 'paste_failed' };
}
