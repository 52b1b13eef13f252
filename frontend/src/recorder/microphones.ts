// Which microphone a run opens: an explicit choice, the system default, or,
// when the default is a virtual device, a real microphone instead; and the
// label clean-up and bar heights the overlay shows.

import { listCaptureEndpoints } from '../bridge/commands';
import { translate } from '../i18n';
import { getSetting, setSetting } from '../bridge/settings';

export interface WebDevice {
  deviceId: string;
  groupId: string;
  label: string;
}

export interface CaptureEndpoint {
  name: string;
  isVirtual: boolean;
  isDefault: boolean;
  isDefaultCommunications: boolean;
}

export type PlanReason = 'explicit' | 'default' | 'unmapped' | 'virtual_no_alternative' | 'virtual_avoided';

export interface MicrophonePlan {
  deviceId: string;
  reason: PlanReason;
  avoidedName?: string;
  chosenName?: string;
}

export const isDefaultLikeId = (id: string) => ['', 'default', 'communications'].includes(id.trim().toLowerCase());

export const normaliseSelectedMicId = (id: unknown) => {
  const text = typeof id === 'string' ? id.trim() : '';
  return isDefaultLikeId(text) ? '' : text;
};

/** Drops a trailing USB id such as " (046d:0825)". */
export const cleanLabel = (label: string) => label.replace(/\s*\([0-9a-f]{4}:[0-9a-f]{4}\)\s*$/i, '').trim();

/**
 * A capture label without the "Default - " or "Communications: " the
 * platform puts in front; a label that is only that word (a browser's
 * "Default" on Linux) names no device.
 */
export const displayLabel = (label: string) => cleanLabel(label.replace(/^\s*(?:default|communications)\s*(?:[-–—:]\s*|$)/i, ''));

export const labelKey = (label: string) => cleanLabel(label).replace(/\s+/g, ' ').trim().toLowerCase();

export const namedDevices = (devices: WebDevice[]) => devices.filter((d) => !isDefaultLikeId(d.deviceId) && d.label !== '');

/** true, false, or null when the endpoints give no verdict on the label. */
export function isVirtualLabel(label: string, endpoints: CaptureEndpoint[]): boolean | null {
  const key = labelKey(label);
  const same = endpoints.filter((e) => labelKey(e.name) === key);
  if (same.length === 0) return null;
  if (same.every((e) => e.isVirtual)) return true;
  if (same.every((e) => !e.isVirtual)) return false;
  return null;
}

export function readEndpoints(raw: unknown): CaptureEndpoint[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object')
    .filter((e) => typeof e.name === 'string' && typeof e.isVirtual === 'boolean')
    .map((e) => ({
      name: e.name as string, isVirtual: e.isVirtual as boolean,
      isDefault: e.isDefault === true, isDefaultCommunications: e.isDefaultCommunications === true,
    }));
}

/** The plan for a selected id, given the endpoints, the web devices and the remembered good device's key. */
export function planMicrophone(selectedId: string, endpoints: CaptureEndpoint[], devices: WebDevice[], rememberedKey: string): MicrophonePlan {
  if (!isDefaultLikeId(selectedId)) return { deviceId: selectedId.trim(), reason: 'explicit' };
  const virtualDefault = endpoints.find((e) => e.isDefault && e.isVirtual);
  if (!virtualDefault) return { deviceId: '', reason: 'default' };
  const avoidedName = virtualDefault.name;
  const named = namedDevices(devices);
  if (named.length === 0) return { deviceId: '', reason: 'unmapped', avoidedName };
  const candidates = named.filter((d) => isVirtualLabel(d.label, endpoints) === false);
  if (candidates.length === 0) return { deviceId: '', reason: 'virtual_no_alternative', avoidedName };
  const communications = endpoints.filter((e) => e.isDefaultCommunications && !e.isVirtual).map((e) => labelKey(e.name));
  const chosen =
    candidates.find((d) => rememberedKey !== '' && labelKey(d.label) === rememberedKey) ??
    candidates.find((d) => communications.includes(labelKey(d.label))) ??
    candidates[0];
  return { deviceId: chosen.deviceId, reason: 'virtual_avoided', avoidedName, chosenName: cleanLabel(chosen.label) };
}

/** The capture endpoints, or null when the sound server gave no list. */
export async function fetchCaptureEndpoints(): Promise<CaptureEndpoint[] | null> {
  try {
    return readEndpoints(await listCaptureEndpoints());
  } catch {
    return null;
  }
}

export async function captureEndpoints(): Promise<CaptureEndpoint[]> {
  return (await fetchCaptureEndpoints()) ?? [];
}

export async function listWebDevices(): Promise<WebDevice[]> {
  try {
    const all = await navigator.mediaDevices.enumerateDevices();
    return all.filter((d) => d.kind === 'audioinput').map((d) => ({ deviceId: d.deviceId ?? '', groupId: d.groupId ?? '', label: d.label ?? '' }));
  } catch {
    return [];
  }
}

/** For the settings page: the audio inputs, opening a short capture first when their labels are hidden. */
export async function listMicrophones(): Promise<WebDevice[]> {
  const devices = await listWebDevices();
  if (devices.length > 1 && devices.every((d) => d.label !== '')) return devices;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
  } catch {
    return devices;
  }
  return listWebDevices();
}

const isRealId = (id: string) => id.trim() !== '' && !isDefaultLikeId(id);

/** The device a capture opened, among the named ones. */
export function namedDeviceOf(capture: { deviceId: string; groupId: string; label: string }, devices: WebDevice[]): WebDevice | null {
  const named = namedDevices(devices);
  if (isRealId(capture.deviceId)) return named.find((d) => d.deviceId === capture.deviceId) ?? null;
  return (
    (capture.groupId !== '' ? named.find((d) => d.groupId === capture.groupId) : undefined) ??
    named.find((d) => capture.label.endsWith(d.label)) ??
    null
  );
}

export interface MicSource {
  identity: string;
  mode: 'fixed' | 'auto';
  label: string;
}

/** What the overlay's input reminder names, and the key that tells one source from another. */
export function micSourceIdentity(capture: { deviceId: string; groupId: string; label: string }, selectedId: string, devices: WebDevice[]): MicSource {
  const mode = isDefaultLikeId(selectedId) ? 'auto' : 'fixed';
  const named = namedDeviceOf(capture, devices);
  const label = (named ? cleanLabel(named.label) : displayLabel(capture.label)) || translate('mic.title');
  const id = named?.deviceId ?? capture.deviceId;
  const groupId = named?.groupId ?? capture.groupId;
  const key = isRealId(id) ? `device:${id}` : groupId !== '' ? `group:${groupId}:${label.toLowerCase()}` : `label:${label.toLowerCase()}`;
  return { identity: `${mode}:${key}`, mode, label };
}

/** The microphone of a run, and whether the system knows it as virtual (null: no verdict). */
export function describeActiveMic(capture: { deviceId: string; groupId: string; label: string }, devices: WebDevice[], endpoints: CaptureEndpoint[]) {
  const named = namedDeviceOf(capture, devices);
  const label = named?.label || displayLabel(capture.label);
  return { label, isVirtual: endpoints.length > 0 ? isVirtualLabel(label, endpoints) : null };
}

let rememberedKey: string | null = null;

/**
 * Plans the microphone, asking the devices and the remembered one only when the default is virtual.
 * Given `known` endpoints, plans with those instead of asking the sound server.
 */
export async function planForRun(selectedId: string, devices?: WebDevice[], known?: CaptureEndpoint[]): Promise<MicrophonePlan> {
  if (!isDefaultLikeId(selectedId)) return planMicrophone(selectedId, [], [], '');
  const endpoints = known ?? (await captureEndpoints());
  if (!endpoints.some((e) => e.isDefault && e.isVirtual)) return { deviceId: '', reason: 'default' };
  rememberedKey ??= await getSetting<string>('micLastGoodDevice', '').then((v) => (typeof v === 'string' ? v : ''), () => '');
  return planMicrophone(selectedId, endpoints, devices ?? (await listWebDevices()), rememberedKey);
}

/** Remembers a real microphone that carried voice, for the next virtual-default plan. */
export async function rememberGoodDevice(label: string): Promise<void> {
  const key = labelKey(label);
  if (key === '' || key === rememberedKey) return;
  rememberedKey = key;
  await setSetting('micLastGoodDevice', key).catch(() => undefined);
}

export interface WaveBarState {
  prevHeights: number[];
  peakLevel: number;
}

export const newWaveBarState = (barCount: number, height = 3): WaveBarState => ({
  prevHeights: new Array<number>(barCount).fill(height), peakLevel: 0.05,
});

/** Bar heights for one 16-bit frame: a slow peak follower sets the gain, bars rise fast and fall slowly. */
export function barHeights(frame: Int16Array, state: WaveBarState, { barCount = 24, minHeight = 2, maxHeight = 18 } = {}): number[] {
  if (state.prevHeights.length !== barCount) state.prevHeights = new Array<number>(barCount).fill(minHeight);
  const n = frame.length;
  if (n === 0) return state.prevHeights;
  const rms = (from: number, to: number) => {
    let sum = 0;
    for (let i = from; i < to; i++) sum += (frame[i] / 32768) ** 2;
    return to > from ? Math.sqrt(sum / (to - from)) : 0;
  };
  const level = rms(0, n);
  state.peakLevel += level > state.peakLevel ? (level - state.peakLevel) * 0.3 : (level - state.peakLevel) * 0.005;
  state.peakLevel = Math.min(0.5, Math.max(0.02, state.peakLevel));
  const gain = 0.7 / state.peakLevel;
  const slice = Math.max(1, Math.floor(n / barCount));
  const c = (barCount - 1) / 2;
  const next = state.prevHeights.map((old, x) => {
    const from = Math.min(n, x * slice);
    const to = x === barCount - 1 ? n : Math.min(n, from + slice);
    const value = Math.tanh(rms(from, to) * gain * 1.5);
    const shape = Math.max(0.7, 1 - (Math.abs(x - c) / Math.max(1, c)) * 0.15);
    const target = Math.max(minHeight, value * maxHeight * shape);
    return old + (target - old) * (target > old ? 0.45 : 0.12);
  });
  state.prevHeights = next;
  return next;
}
