// The system status check of the diagnostics page: the processing mode, the
// companion server, speech recognition and AI cleanup, each item ok, an
// error with its reason, or switched off. A failing check never stops the
// ones after it.

import { invoke } from '../bridge';
import { testAiConnection } from '../bridge/commands';
import { getSetting } from '../bridge/settings';
import { providerLabel } from '../cleanup/aiProvidersPage';
import { getBackendBaseUrl } from '../config/runtimeConfig';
import { noteServerHealth } from '../cleanup/serverCleanup';
import { ASR_NOT_READY_REASON, checkCompanionHealth, NOT_VOKRA_REASON, shortReason, SOCKET_REFUSED_REASON, type HealthVerdict, type SocketOpener } from '../config/companionHealth';
import { classifyProviderError, errorText } from '../errors/errorCodes';
import { translate } from '../i18n';
import { isLocalModelDownloaded, profileAsrConfig, repairProfiles, SPEECH_CATALOGUE } from '../config/speechCatalogue';
import type { Message } from './report';

export type CheckStatus = 'ok' | 'error' | 'disabled';

/** `detail` is a dictionary message or, for texts from elsewhere, plain text. */
export interface StatusItem {
  id: string;
  labelKey: string;
  status: CheckStatus;
  detail: Message | { text: string };
}

type Row = Record<string, unknown>;
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const reason = (e: unknown) => errorText(e);
const read = (key: string, fallback: unknown) => getSetting<unknown>(key, fallback).catch(() => fallback);

/**
 * The server's own item. Only a companion's answer counts as reachable: a
 * web page or other JSON at the address is said to be no Vokra service, and
 * a companion that refuses the dictation socket is no reachable one, in the
 * words the onboarding uses for them.
 */
function serverItem(base: string, health: HealthVerdict): StatusItem {
  const item = { id: 'server', labelKey: 'diagnosticsPage.server' };
  if (health.kind === 'companion') return { ...item, status: 'ok', detail: { key: 'diagnosticsPage.serverOk', params: { url: base } } };
  if (health.kind === 'not-vokra') return { ...item, status: 'error', detail: { key: NOT_VOKRA_REASON } };
  if (health.kind === 'no-socket') return { ...item, status: 'error', detail: { key: SOCKET_REFUSED_REASON } };
  return { ...item, status: 'error', detail: { key: 'diagnosticsPage.serverFailed', params: { message: reason(health.failure) } } };
}

// Recognition in server mode is the server's: it dictates only when a
// companion answers and says its recogniser is ready, in the words the
// voice-engine page uses for the same answer.
function serverAsrItem(health: HealthVerdict): StatusItem {
  const item = { id: 'asr', labelKey: 'diagnostics.health.asr' };
  if (health.kind === 'companion' && health.asr) return { ...item, status: 'ok', detail: { key: 'diagnostics.fromServer' } };
  if (health.kind === 'companion') return { ...item, status: 'error', detail: { key: ASR_NOT_READY_REASON } };
  return { ...item, status: 'error', detail: { key: shortReason(health) } };
}

function catalogueLabel(provider: string): string {
  const platform = SPEECH_CATALOGUE.find((p) => p.id === provider || p.models.some((m) => m.provider === provider));
  if (!platform) return provider;
  return /^[a-zA-Z]+\.[a-zA-Z]+$/.test(platform.label) ? translate(platform.label) : platform.label;
}

// The models the connection test names for the omni providers of older settings.
const OMNI_TEST_MODELS: Readonly<Record<string, string>> = {
  qwen_omni_35_plus: 'qwen3.5-omni-plus-realtime',
  qwen_omni_35_flash: 'qwen3.5-omni-flash-realtime',
  qwen_omni_flash: 'qwen3-omni-flash-realtime',
  qwen_omni_turbo: 'qwen-omni-turbo-realtime',
};

// A failure is shown as the error table's sentence for it: a structured
// "vokra_error:" string never reaches the page as it is.
const failureText = (error: unknown) => classifyProviderError(error).message;

/**
 * The active service is tested with what its card's test sends: its endpoint,
 * protocol and prompt go with the key. Without a stored service list only
 * the flat provider, key and App ID are known.
 */
async function activeServiceConfig(provider: string, apiKey: string): Promise<Record<string, unknown>> {
  const { profiles } = repairProfiles(await read('cloudAsr.profiles', []));
  const activeId = text(await read('cloudAsr.activeProfileId', ''));
  const active = profiles.find((p) => p.id === activeId) ?? profiles[0];
  if (active) return profileAsrConfig(active);
  const omniModel = Object.hasOwn(OMNI_TEST_MODELS, provider) ? OMNI_TEST_MODELS[provider] : null;
  return {
    provider: provider.startsWith('qwen_omni') ? 'qwen_omni' : provider,
    api_key: apiKey,
    app_id: text(await read('cloudAsr.appId', '')),
    ...(omniModel ? { extra: { model: omniModel } } : {}),
  };
}

async function cloudAsrItem(): Promise<StatusItem> {
  const item = { id: 'asr', labelKey: 'diagnostics.health.asr' };
  const provider = text(await read('cloudAsr.provider', ''));
  if (!provider) return { ...item, status: 'error', detail: { key: 'diagnostics.notConfiguredProvider' } };
  const label = `${catalogueLabel(provider)} (${text(await read('cloudAsr.model', '')) || provider})`;
  const apiKey = text(await read('cloudAsr.apiKey', ''));
  if (!apiKey) return { ...item, status: 'error', detail: { key: 'diagnostics.missingKey', params: { provider: label } } };
  try {
    const asrConfig = await activeServiceConfig(provider, apiKey);
    const answer = ((await invoke('test_asr_connection', { config: asrConfig })) ?? {}) as Row;
    if (answer.ok === true) return { ...item, status: 'ok', detail: { text: label } };
    return { ...item, status: 'error', detail: { text: `${label} \u2014 ${failureText(text(answer.message))}` } };
  } catch (error) {
    return { ...item, status: 'error', detail: { text: `${label} \u2014 ${failureText(error)}` } };
  }
}

// A device name without the (R) and (TM) marks.
export function cleanDeviceName(name: string): string {
  return name.replace(/\((r|tm)\)/gi, '').trim();
}

// The kind is the engine's code for the device ("cpu", "gpu"); shown as the
// abbreviation it stands for, which both languages write alike.
function deviceText(device: Row): string {
  const mb = Number(device.memory_mb ?? 0);
  const memory = mb > 0 ? translate('diagnostics.deviceMemory', { memory: Math.round(mb / 1024) }) : '';
  return translate('diagnostics.deviceDetail', { name: cleanDeviceName(text(device.name)), kind: text(device.kind).toUpperCase(), memory });
}

// The selected model dictates only once it is on disk, complete: what the
// recorder and the voice-engine page check, said in the model card's words.
async function localAsrItem(): Promise<StatusItem> {
  const item = { id: 'asr', labelKey: 'diagnostics.health.asr' };
  const model = text(await read('localAsr.modelId', ''));
  if (!model) return { ...item, status: 'error', detail: { key: 'diagnostics.noModel' } };
  let downloaded: boolean;
  try {
    downloaded = await isLocalModelDownloaded(model);
  } catch {
    return { ...item, status: 'error', detail: { text: `${model} \u2014 ${translate('modeStatus.modelListUnavailable')}` } };
  }
  if (!downloaded) return { ...item, status: 'error', detail: { text: `${model} \u2014 ${translate('local.notDownloadedWarning')}` } };
  return { ...item, status: 'ok', detail: { text: model } };
}

async function localItems(): Promise<StatusItem[]> {
  const asr = await localAsrItem();
  try {
    const d = ((await invoke('gguf_asr_diagnostics', {})) ?? {}) as Row;
    const backend = text(d.loading_model)
      ? translate('diagnostics.loadingModel', { model: text(d.loading_model) })
      : text(d.current_backend)
        ? [text(d.current_backend), text(d.current_device)].filter(Boolean).join(' \u00b7 ')
        : translate('diagnostics.modelUnloaded');
    const devices = Array.isArray(d.devices) ? (d.devices as Row[]) : [];
    return [
      asr,
      {
        id: 'engine',
        labelKey: 'diagnostics.health.localEngine',
        status: 'ok',
        detail: { key: 'diagnostics.localEngineDetail', params: { backend, memory: Number(d.process_memory_mb ?? 0), version: text(d.native_version) } },
      },
      devices.length > 0
        ? { id: 'compute', labelKey: 'diagnostics.health.compute', status: 'ok', detail: { text: devices.map(deviceText).join(translate('diagnostics.deviceSeparator')) } }
        : { id: 'compute', labelKey: 'diagnostics.health.compute', status: 'error', detail: { key: 'diagnostics.noCompute' } },
    ];
  } catch (error) {
    return [asr, { id: 'engine', labelKey: 'diagnostics.health.localEngine', status: 'error', detail: { text: reason(error) } }];
  }
}

/**
 * In server mode the server cleans up unless the user chose their own AI
 * service there (`server.aiSource` "custom"), which is then checked as in
 * the other modes. `health` is null outside server mode.
 */
async function aiItem(mode: string, health: HealthVerdict | null): Promise<StatusItem> {
  const item = { id: 'ai', labelKey: 'diagnostics.health.ai' };
  if ((await read('aiEnabled', true)) === false) return { ...item, status: 'disabled', detail: { key: 'diagnostics.aiDisabled' } };
  if (mode === 'server' && text(await read('server.aiSource', 'managed')) !== 'custom') {
    if (health?.kind !== 'companion') return { ...item, status: 'error', detail: { key: health ? shortReason(health) : 'connection.disconnected' } };
    if (!health.llm) return { ...item, status: 'error', detail: { key: 'desktopTexts.serverNoCleanup' } };
    return { ...item, status: 'ok', detail: { key: 'diagnostics.fromServer' } };
  }
  const provider = text(await read('cloudAi.provider', ''));
  const apiKey = text(await read('cloudAi.apiKey', ''));
  const apiUrl = text(await read('cloudAi.apiUrl', ''));
  const model = text(await read('cloudAi.model', ''));
  if (!provider || !apiUrl || (!apiKey && provider !== 'ollama')) return { ...item, status: 'error', detail: { key: 'diagnostics.incomplete' } };
  const name = providerLabel(provider);
  try {
    const answer = ((await testAiConnection({ provider, api_url: apiUrl, api_key: apiKey, model })) ?? {}) as Row;
    if (answer.ok === true) return { ...item, status: 'ok', detail: { key: 'diagnostics.providerModel', params: { provider: name, model } } };
    return { ...item, status: 'error', detail: { text: `${name} \u2014 ${failureText(text(answer.message))}` } };
  } catch (error) {
    return { ...item, status: 'error', detail: { text: `${name} \u2014 ${failureText(error)}` } };
  }
}

export async function runStatusCheck(fetcher: typeof fetch = fetch, openSocket?: SocketOpener): Promise<StatusItem[]> {
  const stored = text(await read('workMode', 'server'));
  const mode = stored === 'cloud_api' || stored === 'local' ? stored : 'server';
  const modeKey = mode === 'cloud_api' ? 'diagnostics.mode.cloud' : mode === 'local' ? 'diagnostics.mode.local' : 'diagnostics.mode.server';
  const items: StatusItem[] = [{ id: 'mode', labelKey: 'diagnostics.health.workMode', status: 'ok', detail: { key: modeKey } }];
  let health: HealthVerdict | null = null;
  if (mode === 'server') {
    const base = getBackendBaseUrl();
    health = await checkCompanionHealth(base, fetcher, openSocket);
    noteServerHealth(health);
    items.push(serverItem(base, health), serverAsrItem(health));
  } else if (mode === 'cloud_api') {
    items.push(await cloudAsrItem());
  } else {
    items.push(...(await localItems()));
  }
  items.push(await aiItem(mode, health));
  return items;
}
