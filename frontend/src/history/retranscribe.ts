// "Transcribe again": the saved recording goes once more through the work
// mode that is current now, then the clean-up and post-processing, and the
// record's texts, timings and provider fields are overwritten.

import { cloudTranscribeRaw, getSetting, localTranscribeRaw, readAudioFileBytes } from '../bridge';
import {
  buildHotwordGlossary,
  effectiveHotwordsFromSettings,
  policyFromSnapshot,
  postProcessText,
  reportCleanupOutcome,
  restoreHotwordSpelling,
  runCustomCleanup,
} from '../cleanup';
import { getActivePresetId, listPromptPresets, pickActivePreset } from '../cleanup/presets';
import { clientMeta, runtimeInfo, type ClientInfo } from '../config/clientInfo';
import { getWSUrl } from '../config/runtimeConfig';
import { addRuntimeEvent } from '../debug/debugLog';
import { cloudAsrConfig } from '../recorder/cloudApiProvider';
import { cleanUpTranscript } from '../recorder/providerCleanup';
import { historyModelName, isOmniProviderId } from '../config/speechCatalogue';
import type { RunAiConfig, RunStartOptions } from '../recorder/types';
import { normaliseWorkMode, type WorkMode } from '../shell/startup';
import { companionOnce, pcmSeconds, wavPcm } from '../config/companionOnce';

export const RETRANSCRIBE_TIMEOUT_MS = 30_000;
export const RETRANSCRIBE_FRAME_BYTES = 32_000;

interface RunResult {
  asrText: string;
  llmText: string;
  asrMs: number;
  llmMs: number;
  aiSource?: string;
  aiStatus?: string;
  aiProvider?: string;
  aiModel?: string;
  asrEngine?: string;
  asrModel?: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

async function readHotwords(): Promise<string[]> {
  try {
    const read = (key: string) => getSetting<unknown>(key, null);
    const [builtinSetWords, builtinSetActive, customHotwordThemes, customThemeActive, builtinSetExtraWords] = await Promise.all([
      read('builtinSetWords'), read('builtinSetActive'), read('customHotwordThemes'), read('customThemeActive'), read('builtinSetExtraWords'),
    ]);
    return effectiveHotwordsFromSettings({ builtinSetWords, builtinSetActive, customHotwordThemes, customThemeActive, builtinSetExtraWords }).slice(0, 1000);
  } catch {
    return [];
  }
}

async function systemPromptFor(aiEnabled: boolean, hotwords: string[]): Promise<string | undefined> {
  if (!aiEnabled) return undefined;
  const preset = pickActivePreset(await listPromptPresets(), await getActivePresetId());
  const prompt = preset.systemPrompt;
  if (!prompt) return undefined;
  const glossary = (await getSetting<boolean>('injectHotwordsToPrompt', false)) ? buildHotwordGlossary(hotwords) : undefined;
  return glossary ? `${prompt}\n\n${glossary}` : prompt;
}

interface RunInput {
  pcm: Uint8Array;
  seconds: number;
  snapshot: RunAiConfig;
  operation: { operationId: string; trigger: 'history_reprocess' };
  systemPrompt: string | undefined;
  hotwords: string[];
  info: ClientInfo;
}

async function serverPath(input: RunInput): Promise<RunResult> {
  const policy = policyFromSnapshot(input.snapshot, 'server', input.seconds);
  const serverCleanup = policy.allowCall && policy.route === 'managed';
  const clientCleanup = policy.allowCall && policy.route === 'custom';
  const start: Record<string, unknown> = { cmd: 'start', source: 'history_reprocess', disable_ai: !serverCleanup };
  if (serverCleanup && input.systemPrompt) start.system_prompt = input.systemPrompt;
  const meta = clientMeta(input.info, true);
  if (meta) start.client_meta = meta;
  if (input.hotwords.length > 0) start.hotwords = input.hotwords;
  const final = await companionOnce({
    url: getWSUrl(),
    start,
    pcm: input.pcm,
    frameBytes: RETRANSCRIBE_FRAME_BYTES,
    timeoutMs: RETRANSCRIBE_TIMEOUT_MS,
    texts: { timeout: 'failure.retranscribeTimedOut', serverError: 'failure.backendError', socketError: 'failure.socketError' },
    doneEndsRun: true,
    failOnClose: true,
  });
  const asrText = str(final.asr_text);
  const result: RunResult = {
    asrText,
    llmText: str(final.llm_text),
    asrMs: num(final.asr_ms),
    llmMs: num(final.llm_ms),
    asrEngine: str(final.asr_engine) || undefined,
    asrModel: str(final.asr_model) || undefined,
  };
  if (clientCleanup) {
    const cleaned = await runCustomCleanup({
      asrText,
      startOptions: { systemPrompt: input.systemPrompt },
      policy,
      outcomeContext: input.operation,
      logSource: 'history',
    });
    return cleaned ? { ...result, ...cleaned } : result;
  }
  const debug = (final.llm_debug && typeof final.llm_debug === 'object' ? final.llm_debug : {}) as Record<string, unknown>;
  const outcome = reportCleanupOutcome(input.operation, policy, {
    asrTextEmpty: asrText.trim() === '',
    serverError: str(debug.error) || undefined,
    serverProvider: str(debug.provider) || undefined,
    llmMs: result.llmMs,
  });
  return { ...result, aiSource: outcome.source, aiStatus: outcome.status, aiProvider: outcome.provider, aiModel: outcome.model };
}

async function cleanedUp(mode: 'cloud_api' | 'local', input: RunInput, asrText: string, integrated: boolean) {
  const cleaned = await cleanUpTranscript({
    mode,
    runId: 1,
    options: {
      runId: 1,
      operationId: input.operation.operationId,
      aiConfig: input.snapshot,
      systemPrompt: input.systemPrompt,
      disableAi: false,
      aiMinDurationSec: input.snapshot.aiMinDurationSec,
      clientMeta: null,
      appContext: null,
      textContext: null,
      streamingDisplay: false,
      source: 'history_reprocess',
    } satisfies RunStartOptions,
    asrText,
    durationSec: input.seconds,
    integrated,
    isCurrent: () => true,
  });
  return cleaned ?? {};
}

async function cloudPath(input: RunInput): Promise<RunResult> {
  const provider = await getSetting<string>('cloudAsr.provider', 'doubao_v2');
  const omni = isOmniProviderId(provider);
  const { asrConfig, model } = await cloudAsrConfig(provider);
  const began = performance.now();
  const answer = (await cloudTranscribeRaw(input.pcm, { sample_rate: 16000, asr_config: asrConfig, hotwords: input.hotwords })) as Record<string, unknown> | null;
  const asrText = restoreHotwordSpelling(str(answer?.text), input.hotwords);
  const asrMs = num(answer?.elapsed_ms) || Math.round(performance.now() - began);
  const cleaned = await cleanedUp('cloud_api', input, asrText, omni);
  const result: RunResult = { asrText, llmText: '', asrMs, llmMs: 0, ...cleaned } as RunResult;
  result.llmText = result.llmText || asrText;
  if (omni) Object.assign(result, { asrEngine: 'qwen_omni', asrModel: model });
  return result;
}

async function localPath(input: RunInput): Promise<RunResult> {
  const read = (key: string, fallback: string) => getSetting<string>(key, fallback);
  const [modelId, language, accelerator, gpuDevice] = await Promise.all([
    read('localAsr.modelId', 'sensevoice-small-gguf'), read('localAsr.language', 'auto'), read('localAsr.accelerator', 'auto'), read('localAsr.gpuDevice', ''),
  ]);
  const answer = (await localTranscribeRaw(input.pcm, { modelId, language, accelerator, gpuDevice })) as Record<string, unknown> | null;
  const asrText = str(answer?.text);
  const cleaned = await cleanedUp('local', input, asrText, false);
  const result: RunResult = { asrText, llmText: '', asrMs: num(answer?.elapsed_ms), llmMs: 0, ...cleaned } as RunResult;
  result.llmText = result.llmText || asrText;
  return result;
}

/** The shown name of the recogniser that ran, by work mode. */
async function asrProviderName(mode: WorkMode, result: RunResult): Promise<string> {
  if (mode === 'cloud_api') {
    const [model, provider] = await Promise.all([getSetting<string>('cloudAsr.model', ''), getSetting<string>('cloudAsr.provider', '')]);
    return historyModelName(provider, String(model));
  }
  if (mode === 'local') return (await getSetting<string>('localAsr.modelId', '')) || 'local';
  const name = result.asrModel || result.asrEngine || 'server';
  return name.slice(name.lastIndexOf('/') + 1);
}

/** Whether a result carries no clean-up of its own. */
export function isRawResult(r: { aiStatus?: string; llmText: string; asrText: string }): boolean {
  if (r.aiStatus !== undefined) return r.aiStatus !== 'applied';
  return r.llmText === '' || r.llmText === r.asrText;
}

/** Runs the recording again and answers the patch to store; rejects with the failure. */
export async function retranscribeRecord(record: { id: string; audioFilePath?: unknown }, now = Date.now()): Promise<Record<string, unknown> | null> {
  const path = str(record.audioFilePath);
  if (!path) return null;
  try {
    const wav = await readAudioFileBytes(path);
    if (!wav) throw new Error('Audio file is missing');
    const pcm = wavPcm(wav);
    const seconds = pcmSeconds(pcm);
    const [aiEnabled, minSec, serverAiSource, storedMode] = await Promise.all([
      getSetting<boolean>('aiEnabled', true),
      getSetting<unknown>('aiMinDurationSec', 0),
      getSetting<string>('server.aiSource', 'managed'),
      getSetting<string>('workMode', 'server'),
    ]);
    const [hotwords, info] = await Promise.all([readHotwords(), runtimeInfo()]);
    const workMode = normaliseWorkMode(storedMode);
    const input: RunInput = {
      pcm,
      seconds,
      hotwords,
      info,
      systemPrompt: await systemPromptFor(aiEnabled !== false, hotwords),
      snapshot: {
        workMode,
        aiEnabled: aiEnabled !== false,
        aiMinDurationSec: typeof minSec === 'number' && Number.isFinite(minSec) ? Math.max(0, minSec) : 0,
        serverAiSource: serverAiSource === 'custom' ? 'custom' : 'managed',
      },
      operation: { operationId: `reprocess-${record.id}-${now.toString(36)}`, trigger: 'history_reprocess' },
    };
    const result = workMode === 'server' ? await serverPath(input) : workMode === 'cloud_api' ? await cloudPath(input) : await localPath(input);
    const shown = isRawResult(result) ? result.asrText : result.llmText;
    const counted = result.llmText || result.asrText;
    const patch: Record<string, unknown> = {
      asrText: result.asrText,
      llmText: await postProcessText(shown, { rawAsr: isRawResult(result) }),
      asrMs: result.asrMs,
      llmMs: result.llmMs,
      charCount: counted.length,
      isEmpty: counted.trim() === '',
      workMode,
      aiSource: result.aiSource ?? null,
      aiStatus: result.aiStatus ?? null,
      asrProvider: await asrProviderName(workMode, result),
    };
    if (result.aiStatus !== 'skipped') {
      patch.aiProvider = result.aiProvider ?? null;
      patch.aiModel = result.aiModel ?? null;
    }
    return patch;
  } catch (error) {
    addRuntimeEvent('warn', 'history', 'Transcribe again failed', { recordId: record.id, error: String(error) });
    throw error;
  }
}
