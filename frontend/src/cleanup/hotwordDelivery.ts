// Whether the hotword list reaches the recognition service in use, read from
// the native capability classification. Local and server modes always
// decide it themselves; cloud mode asks, and an unanswered question is
// "undecided", never "sent".

import { asrHotwordCapability, asrHotwordCapabilityMatrix, getSetting } from '../bridge';
import { SPEECH_CATALOGUE } from '../config/speechCatalogue';

export type Delivery = 'sent' | 'notSent' | 'undecided';
export type UndecidedReason = 'query_failed' | 'protocol' | 'declaration_missing';

export interface HotwordCapability {
  streaming: string;
  buffered: string;
  hasStreamingPath: boolean;
  streamingClientCap: number | null;
  bufferedClientCap: number | null;
}

export interface DeliveryNote {
  workMode: string;
  delivery: Delivery;
  reason?: UndecidedReason;
  /** The live and buffered paths of this service treat hotwords differently. */
  pathDependent: boolean;
  /** The most hotwords the path in use sends, or null for no cap. */
  cap: number | null;
  /** Cloud recognition restores hotword spelling afterwards. */
  spellingRestore: boolean;
}

const SENDING = new Set(['vocabulary', 'context', 'instruction']);

export function deliveryOf(support: unknown): { delivery: Delivery; reason?: UndecidedReason } {
  if (typeof support === 'string' && SENDING.has(support)) return { delivery: 'sent' };
  if (support === 'protocol_has_no_slot' || support === 'not_wired_up') return { delivery: 'notSent' };
  if (support === 'undecided_protocol') return { delivery: 'undecided', reason: 'protocol' };
  return { delivery: 'undecided', reason: 'declaration_missing' };
}

const capOf = (value: unknown) => (typeof value === 'number' && value > 0 ? value : null);

/** A capability record as the native side writes it, or null for anything else. */
export function readCapability(value: unknown): HotwordCapability | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.buffered !== 'string') return null;
  return {
    buffered: v.buffered,
    streaming: typeof v.streaming === 'string' ? v.streaming : v.buffered,
    hasStreamingPath: v.hasStreamingPath === true,
    streamingClientCap: capOf(v.streamingClientCap),
    bufferedClientCap: capOf(v.bufferedClientCap),
  };
}

export function noteForCapability(capability: HotwordCapability | null, streamingInUse: boolean): DeliveryNote {
  const base = { workMode: 'cloud_api', pathDependent: false, cap: null, spellingRestore: true };
  if (!capability) return { ...base, delivery: 'undecided', reason: 'query_failed' };
  const live = streamingInUse && capability.hasStreamingPath;
  const used = deliveryOf(live ? capability.streaming : capability.buffered);
  const pathDependent =
    capability.hasStreamingPath && deliveryOf(capability.streaming).delivery !== deliveryOf(capability.buffered).delivery;
  return { ...base, ...used, pathDependent, cap: live ? capability.streamingClientCap : capability.bufferedClientCap };
}

export async function loadDeliveryNote(): Promise<DeliveryNote> {
  const workMode = await getSetting<string>('workMode', 'server');
  if (workMode === 'local' || workMode === 'server') {
    return { workMode, delivery: workMode === 'server' ? 'sent' : 'notSent', pathDependent: false, cap: null, spellingRestore: false };
  }
  const read = (key: string, fallback: unknown) => getSetting<unknown>(key, fallback).catch(() => fallback);
  const [provider, protocol, streaming, baseUrl, model] = await Promise.all([
    read('cloudAsr.provider', ''),
    read('cloudAsr.protocol', 'auto'),
    read('streamingDisplayEnabled', false),
    read('cloudAsr.baseUrl', ''),
    read('cloudAsr.model', ''),
  ]);
  const extra: Record<string, string> = {};
  if (typeof model === 'string' && model !== '') extra.model = model;
  if (typeof baseUrl === 'string' && baseUrl !== '') extra.baseUrl = baseUrl;
  if (typeof protocol === 'string' && protocol !== '' && protocol !== 'auto') extra.protocol = protocol;
  const answer = await asrHotwordCapability(typeof provider === 'string' ? provider : '', extra);
  return noteForCapability(readCapability(answer), streaming === true);
}

export interface CapabilityRow {
  model: string;
  provider: string;
  /** One delivery, or the two of a service whose live path differs. */
  buffered: Delivery;
  streaming?: Delivery;
  caps: number[];
}

export interface CapabilityGroup {
  /** A dictionary key, or a fixed name. */
  platform: string;
  rows: CapabilityRow[];
}

function rowFor(model: string, provider: string, value: unknown): CapabilityRow {
  const cap = readCapability(value);
  if (!cap) return { model, provider, buffered: 'undecided', caps: [] };
  const buffered = deliveryOf(cap.buffered).delivery;
  const streaming = deliveryOf(cap.streaming).delivery;
  const caps: number[] = [];
  if (cap.hasStreamingPath && streaming === 'sent' && cap.streamingClientCap) caps.push(cap.streamingClientCap);
  if (buffered === 'sent' && cap.bufferedClientCap) caps.push(cap.bufferedClientCap);
  return { model, provider, buffered, ...(cap.hasStreamingPath && streaming !== buffered ? { streaming } : {}), caps };
}

/**
 * One row per speech model of the catalogue, under its platform, with the
 * delivery its service declares; null when the native side did not answer.
 */
export async function loadCapabilityTable(): Promise<CapabilityGroup[] | null> {
  const matrix = await asrHotwordCapabilityMatrix();
  const parsed = typeof matrix === 'string' ? safeParse(matrix) : matrix;
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
  const byProvider = parsed as Record<string, unknown>;
  return SPEECH_CATALOGUE.map((platform) => ({
    platform: platform.label,
    rows: platform.models.map((m) => rowFor(m.id, m.provider, Object.hasOwn(byProvider, m.provider) ? byProvider[m.provider] : null)),
  }));
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
