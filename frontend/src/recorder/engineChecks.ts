// The voice-engine page's checks: the companion address as typed, the notice
// a health answer gives, and one recognition of the built-in test clip in the current
// work mode. Failures are thrown as texts the error classifiers read.

import { invoke } from '../bridge';
import { isMisleadingAddress } from '../config/addressCheck';
import { clientMeta, runtimeInfo } from '../config/clientInfo';
import { getDefaultBackendBaseUrl, getWSUrl, normaliseBaseUrl } from '../config/runtimeConfig';
import { ASR_NOT_READY_REASON, type Health } from '../config/companionHealth';
import { companionOnce, pcmSeconds, wavPcm } from '../config/companionOnce';
import { translate } from '../i18n';
import { cloudAsrConfig } from './cloudApiProvider';
import { historyModelName } from '../config/speechCatalogue';
import type { WorkMode } from './types';

export const TEST_TIMEOUT_MS = 30_000;
export const TEST_FRAME_BYTES = 3200;

/** Two addresses are the same once trimmed and without trailing slashes. */
export const sameAddress = (a: string, b: string) => normaliseBaseUrl(a) === normaliseBaseUrl(b);

export type AddressProblem = 'empty' | 'invalid' | 'misleading' | null;
export function addressProblem(value: string): AddressProblem {
  const trimmed = value.trim();
  if (trimmed === '') return 'empty';
  try {
    new URL(trimmed);
    return isMisleadingAddress(trimmed) ? 'misleading' : null;
  } catch {
    return 'invalid';
  }
}

const LOOPBACK = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\])$/i;

/** Plain http to another machine: audio and machine details would cross the network readable. */
export function isInsecureAddress(value: string): boolean {
  try {
    const url = new URL(value.trim());
    return url.protocol === 'http:' && !LOOPBACK.test(url.hostname);
  } catch {
    return false;
  }
}

export const isDefaultAddress = (value: string) => sameAddress(value, getDefaultBackendBaseUrl());


/** The dictionary key of the notice a health answer gives. */
export const healthNoticeKey = (h: Health) => (!h.asr ? 'server.asrNotReady' : !h.llm ? 'server.noAi' : 'server.allGood');


/** The notice a health answer gives after `prefix` ("Saved", "Restored the default address …"). */
export const healthNotice = (h: Health, prefix: string) => translate(healthNoticeKey(h), { prefix, reason: translate(ASR_NOT_READY_REASON) });

export interface TestResult {
  text: string;
  asrMs: number;
  mode: WorkMode;
  model: string;
  audioDurationSec: number;
}

function base64ToBytes(b64: string): Uint8Array {
  const raw = atob(b64);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function bytesToBase64(bytes: Uint8Array): string {
  let raw = '';
  for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(raw);
}

export async function testClipBase64(): Promise<string> {
  const answer = await invoke<unknown>('get_test_audio_b64', {});
  if (typeof answer !== 'string' || answer === '') throw new Error('no test clip');
  return answer;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export async function runRecognitionTest(mode: WorkMode, read: (key: string, fallback: string) => Promise<string>): Promise<TestResult> {
  if (mode === 'local') {
    const [modelId, language] = await Promise.all([read('localAsr.modelId', 'sensevoice-small-gguf'), read('localAsr.language', 'auto')]);
    const r = (await invoke<Record<string, unknown>>('run_asr_benchmark', { modelId, language, audioB64: null })) ?? {};
    return { text: str(r.text), asrMs: num(r.elapsed_ms), mode, model: str(r.model_id) || modelId, audioDurationSec: num(r.audio_duration_sec) };
  }
  const pcm = wavPcm(base64ToBytes(await testClipBase64()));
  const audioDurationSec = pcmSeconds(pcm);
  if (mode === 'cloud_api') {
    const provider = await read('cloudAsr.provider', 'doubao_v2');
    const { asrConfig, model } = await cloudAsrConfig(provider);
    const began = performance.now();
    const r = (await invoke<Record<string, unknown>>('cloud_transcribe', {
      request: { audio_b64: bytesToBase64(pcm), sample_rate: 16000, asr_config: asrConfig },
    })) ?? {};
    return { text: str(r.text), asrMs: Math.round(performance.now() - began), mode, model: model || historyModelName(provider, ''), audioDurationSec };
  }
  const start: Record<string, unknown> = { cmd: 'start', source: 'history_reprocess', disable_ai: true };
  const meta = clientMeta(await runtimeInfo(), false);
  if (meta) start.client_meta = meta;
  const final = await companionOnce({
    url: getWSUrl(),
    start,
    pcm,
    frameBytes: TEST_FRAME_BYTES,
    timeoutMs: TEST_TIMEOUT_MS,
    texts: { timeout: 'asrTest.timeout', serverError: 'asrTest.serverError', socketError: 'asrTest.wsFailed' },
  });
  return { text: str(final.asr_text), asrMs: num(final.asr_ms), mode, model: translate('asrTest.serverModel'), audioDurationSec };
}
