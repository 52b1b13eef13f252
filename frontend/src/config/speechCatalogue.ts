// The cloud speech services the client knows, the user's configured
// services (provider profiles) with the repair of older stored forms, the
// flat keys the recognition path reads, and the work-mode status shown in
// the title bar and on the voice-engine page.

import { listAvailableModels, listDownloadedModels, preloadLocalModel } from '../bridge/commands';
import { getSetting, getStoredSetting, setSetting } from '../bridge/settings';
import { addRuntimeEvent } from '../debug/debugLog';
import { classifyProviderError } from '../errors/errorCodes';
import { translate } from '../i18n';

export type WorkMode = 'server' | 'cloud_api' | 'local';

export interface SpeechModel {
  id: string;
  provider: string;
  apiModel?: string;
  streaming?: boolean;
  needsWorkspaceId?: boolean;
  omni?: boolean;
  supportsCustomUrl?: boolean;
  requiresCustomUrl?: boolean;
}

export interface SpeechPlatform {
  id: string;
  /** A dictionary key, or a fixed name. */
  label: string;
  availability: 'mainland_china' | 'global';
  customEndpoint?: boolean;
  urlPlaceholder?: string;
  consoleUrl: string;
  models: SpeechModel[];
}

const OPENROUTER_MODELS = [
  'openai/gpt-transcribe', 'qwen/qwen3-asr-flash-2026-02-10', 'qwen/qwen3-asr-1.7b', 'qwen/qwen3-asr-0.6b', 'microsoft/mai-transcribe-2',
  'google/chirp-3', 'microsoft/mai-transcribe-1.5', 'openai/gpt-4o-transcribe', 'openai/gpt-4o-mini-transcribe',
  'openai/whisper-large-v3-turbo', 'openai/whisper-large-v3', 'openai/whisper-1', 'deepgram/nova-3', 'meta/muse-voice-transcribe-1.0',
  'x-ai/grok-stt-1.0', 'mistralai/voxtral-mini-transcribe', 'mistralai/voxtral-small-24b-2507-stt', 'mistralai/voxtral-mini-3b-2507',
  'nvidia/parakeet-tdt-0.6b-v3', 'nvidia/nemotron-3.5-asr-streaming-multilingual-0.6b', 'fish-audio/transcribe-1',
];

const m = (id: string, provider: string, marks: Omit<SpeechModel, 'id' | 'provider'> = {}): SpeechModel => ({ id, provider, ...marks });

export const SPEECH_CATALOGUE: readonly SpeechPlatform[] = [
  {
    id: 'doubao', label: 'asrProvider.doubao', availability: 'mainland_china', consoleUrl: 'https://console.volcengine.com/speech/app',
    models: [m('Doubao-Seed-ASR-2.0', 'doubao_v2', { streaming: true })],
  },
  {
    id: 'qwen', label: 'asrProvider.qwenPlatform', availability: 'mainland_china', consoleUrl: 'https://bailian.console.aliyun.com/',
    models: [
      m('qwen-audio-3.1-asr-flash-streaming', 'qwen_audio_stream', { streaming: true }),
      m('qwen-audio-3.0-asr-flash-streaming', 'qwen_audio_stream', { streaming: true }),
      m('qwen3-asr-flash', 'qwen'),
      m('qwen3-asr-flash-realtime', 'qwen_realtime', { streaming: true, needsWorkspaceId: true }),
      m('qwen3.8-omni-flash', 'qwen_chat_audio', { omni: true, supportsCustomUrl: true }),
      m('qwen3.8-omni-flash-realtime', 'qwen_omni', { omni: true }),
      m('qwen3.5-omni-plus', 'qwen_omni', { apiModel: 'qwen3.5-omni-plus-realtime', omni: true }),
      m('qwen3.5-omni-flash', 'qwen_omni', { apiModel: 'qwen3.5-omni-flash-realtime', omni: true }),
    ],
  },
  { id: 'mimo', label: 'asrProvider.mimo', availability: 'mainland_china', consoleUrl: 'https://platform.xiaomimimo.com/', models: [m('mimo-v2.5-asr', 'mimo')] },
  {
    id: 'groq', label: 'asrProvider.groq', availability: 'global', consoleUrl: 'https://console.groq.com/keys',
    models: ['whisper-large-v3-turbo', 'whisper-large-v3'].map((id) => m(id, 'groq_whisper', { supportsCustomUrl: true })),
  },
  {
    id: 'openai', label: 'asrProvider.openai', availability: 'global', consoleUrl: 'https://platform.openai.com/api-keys',
    models: [
      ...['gpt-transcribe', 'gpt-4o-transcribe', 'gpt-4o-mini-transcribe', 'whisper-1'].map((id) => m(id, 'openai_transcribe', { supportsCustomUrl: true })),
      m('gpt-live-transcribe', 'openai_live_transcribe', { streaming: true }),
    ],
  },
  {
    id: 'google', label: 'asrProvider.gemini', availability: 'global', consoleUrl: 'https://aistudio.google.com/apikey',
    models: [
      m('gemini-3.5-transcribe', 'gemini_transcribe', { supportsCustomUrl: true }),
      m('gemini-3.5-transcribe-live', 'gemini_live_transcribe', { streaming: true }),
    ],
  },
  {
    id: 'openrouter', label: 'asrProvider.openrouter', availability: 'global', consoleUrl: 'https://openrouter.ai/keys',
    models: OPENROUTER_MODELS.map((id) => m(id, 'openrouter_transcribe', { supportsCustomUrl: true })),
  },
  {
    id: 'openai_compat', label: 'asrProvider.openaiCompat', availability: 'global', customEndpoint: true,
    urlPlaceholder: 'http://127.0.0.1:8000/v1', consoleUrl: '',
    models: [m('whisper-1', 'openai_compat', { supportsCustomUrl: true, requiresCustomUrl: true })],
  },
];

const platformById = (id: string) => SPEECH_CATALOGUE.find((p) => p.id === id);

/** Older provider ids in stored profiles: their platform and default model. */
const OLDER_PROVIDER_IDS: Readonly<Record<string, [string, string]>> = {
  doubao: ['doubao', 'Doubao-Seed-ASR-2.0'], doubao_v2: ['doubao', 'Doubao-Seed-ASR-2.0'],
  qwen: ['qwen', 'qwen3-asr-flash'], aliyun: ['qwen', 'qwen3-asr-flash'],
  qwen_audio_stream: ['qwen', 'qwen-audio-3.0-asr-flash-streaming'], qwen_realtime: ['qwen', 'qwen3-asr-flash-realtime'],
  qwen_omni_35_plus: ['qwen', 'qwen3.5-omni-plus'], qwen_omni_plus: ['qwen', 'qwen3.5-omni-plus'],
  qwen_omni_35_flash: ['qwen', 'qwen3.5-omni-flash'], qwen_omni_flash: ['qwen', 'qwen3.5-omni-flash'], qwen_omni_turbo: ['qwen', 'qwen3.5-omni-flash'],
  mimo: ['mimo', 'mimo-v2.5-asr'], groq_whisper: ['groq', 'whisper-large-v3-turbo'], openai_transcribe: ['openai', 'gpt-transcribe'],
  openai_live_transcribe: ['openai', 'gpt-live-transcribe'], gemini_transcribe: ['google', 'gemini-3.5-transcribe'],
  gemini_live_transcribe: ['google', 'gemini-3.5-transcribe-live'], openrouter_transcribe: ['openrouter', 'openai/gpt-transcribe'],
  openai_compat_transcribe: ['openai_compat', 'whisper-1'], openai_chat_audio: ['openai_compat', 'qwen3-asr-flash'],
};
const OLDER_MODEL_NAMES: Readonly<Record<string, string>> = { 'qwen3-omni-flash': 'qwen3.5-omni-flash', 'qwen-omni-turbo': 'qwen3.5-omni-flash' };

const OMNI_MODEL_NAMES: Readonly<Record<string, string>> = {
  qwen_omni_plus: 'qwen3.5-omni-plus-realtime', qwen_omni_35_plus: 'qwen3.5-omni-plus-realtime',
  qwen_omni_35_flash: 'qwen3.5-omni-flash-realtime', qwen_omni_flash: 'qwen3.5-omni-flash-realtime', qwen_omni_turbo: 'qwen3.5-omni-flash-realtime',
};

const DEFAULT_MODEL_NAMES: Readonly<Record<string, string>> = {
  doubao_v2: 'Doubao-Seed-ASR-2.0', qwen: 'qwen3-asr-flash', qwen_realtime: 'qwen3-asr-flash-realtime',
  qwen_audio_stream: 'qwen-audio-3.1-asr-flash-streaming', mimo: 'mimo-v2.5-asr', groq_whisper: 'whisper-large-v3-turbo',
  openai_transcribe: 'gpt-transcribe', openai_live_transcribe: 'gpt-live-transcribe', gemini_transcribe: 'gemini-3.5-transcribe',
  gemini_live_transcribe: 'gemini-3.5-transcribe-live', openrouter_transcribe: 'openai/gpt-transcribe', ...OMNI_MODEL_NAMES,
};

const MODE_STATUS_NAMES: Readonly<Record<string, string>> = {
  doubao_v2: 'modeStatus.doubao', qwen: 'modeStatus.qwen', qwen_realtime: 'modeStatus.qwenRealtime', qwen_audio_stream: 'modeStatus.qwenAudioStream',
  qwen_omni: 'modeStatus.qwenOmni', qwen_chat_audio: 'modeStatus.qwenOmni',
  qwen_omni_35_plus: 'modeStatus.qwenOmni', qwen_omni_35_flash: 'modeStatus.qwenOmni', qwen_omni_flash: 'modeStatus.qwenOmni', qwen_omni_turbo: 'modeStatus.qwenOmni',
  mimo: 'MiMo', groq_whisper: 'Groq', openai_transcribe: 'OpenAI', openai_live_transcribe: 'OpenAI Live', gemini_transcribe: 'Gemini',
  gemini_live_transcribe: 'Gemini Live', openrouter_transcribe: 'OpenRouter', openai_compat: 'asrProvider.openaiCompat',
};

const own = <T>(table: Readonly<Record<string, T>>, key: string): T | undefined => (Object.hasOwn(table, key) ? table[key] : undefined);
/** A dictionary key is translated; a fixed name stays as it is. */
const label = (text: string) => (/^[a-zA-Z]+\.[a-zA-Z]+$/.test(text) ? translate(text) : text);

export const isOmniProviderId = (id: string) => id.startsWith('qwen_omni');

/** The model name sent for an omni provider id when none is stored. */
export const omniModelFor = (providerId: string, model: string) => model.trim() || own(OMNI_MODEL_NAMES, providerId) || '';

export const modeStatusName = (providerId: string) => label(own(MODE_STATUS_NAMES, providerId) ?? providerId);

export function historyModelName(providerId: string, model: string): string {
  return model.trim() || own(DEFAULT_MODEL_NAMES, providerId) || providerId || 'unknown';
}

export interface LatencyGrade {
  grade: 'instant' | 'fast' | 'normal' | 'slow' | 'tooSlow';
  label: string;
  tone: 'ok' | 'warn' | 'bad';
}

export function latencyGrade(latencyMs: number, audioSec: number): LatencyGrade {
  if (!(audioSec > 0)) return { grade: 'normal', label: translate('grade.tested'), tone: 'ok' };
  const r = latencyMs / (audioSec * 1000);
  const [grade, tone]: [LatencyGrade['grade'], LatencyGrade['tone']] =
    r < 0.15 ? ['instant', 'ok'] : r < 0.3 ? ['fast', 'ok'] : r < 0.5 ? ['normal', 'ok'] : r < 0.8 ? ['slow', 'warn'] : ['tooSlow', 'bad'];
  return { grade, label: translate(`grade.${grade}`), tone };
}

// ---- profiles ----

export type AsrProtocol = 'auto' | 'transcriptions' | 'chat' | 'chat_standard';
const PROTOCOLS: readonly AsrProtocol[] = ['auto', 'transcriptions', 'chat', 'chat_standard'];
export const readProtocol = (value: unknown): AsrProtocol => (PROTOCOLS.includes(value as AsrProtocol) ? (value as AsrProtocol) : 'auto');

export interface ProfileCheck {
  ok: boolean;
  at: number;
  latencyMs?: number;
  audioSec?: number;
  reason?: string;
}

export interface SpeechProfile {
  id: string;
  provider: string;
  name: string;
  apiUrl: string;
  protocol: AsrProtocol;
  model: string;
  apiKey: string;
  appId: string;
  console: 'new' | 'legacy';
  otherKey: string;
  workspaceId: string;
  omniPrompt: string;
  check?: ProfileCheck;
}

export interface ProfileList {
  profiles: SpeechProfile[];
  activeId: string;
  /** Stored entries that could not be read; written back unchanged after the profiles. */
  orphans: unknown[];
}

const random36 = (n: number) => Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join('');
export const newProfileId = () => `asr_${Date.now().toString(36)}_${random36(6)}`;

export function newProfile(platformId = SPEECH_CATALOGUE[0].id): SpeechProfile {
  const platform = platformById(platformId) ?? SPEECH_CATALOGUE[0];
  return {
    id: newProfileId(), provider: platform.id, name: '', apiUrl: '', protocol: 'auto', model: platform.models[0].id,
    apiKey: '', appId: '', console: 'new', otherKey: '', workspaceId: '', omniPrompt: '',
  };
}

export function modelEntry(profile: Pick<SpeechProfile, 'provider' | 'model'>): SpeechModel {
  const platform = platformById(profile.provider) ?? SPEECH_CATALOGUE[0];
  const found = platform.models.find((x) => x.id === profile.model);
  if (found) return found;
  if (platform.customEndpoint && profile.model.trim() !== '') return { ...platform.models[0], id: profile.model };
  return platform.models[0];
}

export const profileProviderId = (p: SpeechProfile) => modelEntry(p).provider;
export const profileApiModel = (p: SpeechProfile) => modelEntry(p).apiModel ?? modelEntry(p).id;
export const profileCustomUrl = (p: SpeechProfile) => (modelEntry(p).supportsCustomUrl ? p.apiUrl.trim() : '');

export function profileCredentials(p: SpeechProfile): { apiKey: string; appId: string } {
  if (p.provider !== 'doubao') return { apiKey: p.apiKey.trim(), appId: '' };
  return p.console === 'legacy' ? { apiKey: p.apiKey.trim(), appId: p.appId.trim() } : { apiKey: p.apiKey.trim(), appId: '' };
}

/** The `extra` of a request: only the values that are set, the protocol "auto" left out. */
export function buildExtra(model: string, instructions: string, baseUrl: string, protocol: string): Record<string, string> | undefined {
  const extra: Record<string, string> = {};
  if (model.trim()) extra.model = model.trim();
  if (instructions.trim()) extra.instructions = instructions;
  if (baseUrl.trim()) extra.baseUrl = baseUrl.trim();
  if (protocol && protocol !== 'auto') extra.protocol = protocol;
  return Object.keys(extra).length > 0 ? extra : undefined;
}

/** The provider configuration a request for this profile carries; a card's test and the status check send the same. */
export function profileAsrConfig(profile: SpeechProfile): Record<string, unknown> {
  const credentials = profileCredentials(profile);
  const config: Record<string, unknown> = { provider: profileProviderId(profile), api_key: credentials.apiKey, app_id: credentials.appId };
  const extra = buildExtra(profileApiModel(profile), modelEntry(profile).omni ? profile.omniPrompt : '', profileCustomUrl(profile), profile.protocol);
  if (extra) config.extra = extra;
  return config;
}

export function missingCredential(p: SpeechProfile): string {
  if (p.provider === 'doubao') {
    if (p.console === 'new') return p.apiKey.trim() ? '' : translate('asrProvider.missingKey');
    if (!p.apiKey.trim()) return translate('asrProvider.missingAccessToken');
    return p.appId.trim() ? '' : translate('asrProvider.missingAppId');
  }
  if (modelEntry(p).requiresCustomUrl && !profileCustomUrl(p)) return translate('asrProvider.missingUrl');
  return p.apiKey.trim() ? '' : translate('asrProvider.missingKey');
}

export function profileDisplayName(p: SpeechProfile, samePlatformCount: number): string {
  if (p.name.trim()) return p.name.trim();
  const platform = platformById(p.provider);
  const base = platform ? label(platform.label) : p.provider;
  const url = profileCustomUrl(p);
  if (samePlatformCount < 2 || !url) return base;
  try {
    return `${base} · ${new URL(url).host}`;
  } catch {
    return base;
  }
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

function readCheck(raw: unknown): ProfileCheck | undefined {
  if (!raw || typeof raw !== 'object') return undefined;
  const c = raw as Record<string, unknown>;
  if (typeof c.ok !== 'boolean' || typeof c.at !== 'number' || !Number.isFinite(c.at)) return undefined;
  const check: ProfileCheck = { ok: c.ok, at: c.at };
  if (typeof c.latencyMs === 'number' && Number.isFinite(c.latencyMs)) check.latencyMs = c.latencyMs;
  if (typeof c.audioSec === 'number' && Number.isFinite(c.audioSec)) check.audioSec = c.audioSec;
  if (typeof c.reason === 'string' && c.reason !== '') check.reason = c.reason;
  return check;
}

/** Platform and model of a stored entry, or null when it names neither a platform nor an older id. */
function resolvePlatformModel(provider: string, storedModel: string): [string, string] | null {
  const model = own(OLDER_MODEL_NAMES, storedModel) ?? storedModel;
  const platform = platformById(provider);
  if (platform?.models.some((x) => x.id === model)) return [provider, model];
  const older = own(OLDER_PROVIDER_IDS, provider);
  if (older) {
    const [mapped, fallback] = older;
    return [mapped, platformById(mapped)!.models.some((x) => x.id === model) ? model : fallback];
  }
  if (platform) return [provider, platform.customEndpoint && model.trim() !== '' ? model : platform.models[0].id];
  return null;
}

export function repairProfiles(stored: unknown): { profiles: SpeechProfile[]; orphans: unknown[] } {
  const profiles: SpeechProfile[] = [];
  const orphans: unknown[] = [];
  const seen = new Set<string>();
  for (const entry of Array.isArray(stored) ? stored : []) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) {
      orphans.push(entry);
      continue;
    }
    const e = entry as Record<string, unknown>;
    const resolved = resolvePlatformModel(text(e.provider), text(e.model));
    const id = text(e.id) || newProfileId();
    if (!resolved || seen.has(id)) {
      orphans.push(entry);
      continue;
    }
    seen.add(id);
    const profile: SpeechProfile = {
      id, provider: resolved[0], model: resolved[1], name: text(e.name), apiUrl: text(e.apiUrl), protocol: readProtocol(e.protocol),
      apiKey: text(e.apiKey), appId: text(e.appId), console: e.console === 'legacy' ? 'legacy' : 'new', otherKey: text(e.otherKey),
      workspaceId: text(e.workspaceId), omniPrompt: text(e.omniPrompt),
    };
    const check = readCheck(e.check);
    if (check) profile.check = check;
    profiles.push(profile);
  }
  if (orphans.length > 0) addRuntimeEvent('warn', 'cloud_api', 'ASR profiles could not be parsed; kept as-is in storage', { count: orphans.length });
  return { profiles, orphans };
}

/** Credentials stored by older versions under per-platform keys. */
async function olderCredentials(platform: SpeechPlatform): Promise<Partial<SpeechProfile>> {
  if (platform.id === 'doubao') {
    // The stored kind itself: the defaults table's "new" would hide that an
    // older version never set one, which with an app id means the legacy console.
    const [consoleKind, consoleKey, accessToken, appId] = await Promise.all([
      getStoredSetting('cloudAsr.doubao.console'), getSetting<string>('cloudAsr.doubao.consoleKey', ''),
      getSetting<string>('cloudAsr.doubao.apiKey', ''), getSetting<string>('cloudAsr.doubao.appId', ''),
    ]);
    const kind = consoleKind === 'new' || consoleKind === 'legacy' ? consoleKind : appId.trim() ? 'legacy' : 'new';
    return kind === 'legacy'
      ? { console: 'legacy', apiKey: accessToken, otherKey: consoleKey, appId }
      : { console: 'new', apiKey: consoleKey, otherKey: accessToken, appId };
  }
  const credentials: Partial<SpeechProfile> = { apiKey: await getSetting<string>(`cloudAsr.${platform.id}.apiKey`, '') };
  if (platform.id === 'qwen') credentials.workspaceId = await getSetting<string>('cloudAsr.qwen.workspaceId', '');
  if (platform.models.some((x) => x.omni)) credentials.omniPrompt = await getSetting<string>('cloudAsr.omniSystemPrompt', '');
  return credentials;
}

const activeOf = (list: ProfileList) => list.profiles.find((p) => p.id === list.activeId) ?? list.profiles[0] ?? null;

export async function loadSpeechProfiles(): Promise<ProfileList> {
  const [storedProfiles, storedActive, storedAuto] = await Promise.all([
    getSetting<unknown>('cloudAsr.profiles', []), getSetting<string>('cloudAsr.activeProfileId', ''),
    getSetting<unknown>('cloudAsr.autoCreatedProviders', []),
  ]);
  const { profiles, orphans } = repairProfiles(storedProfiles);
  const list: ProfileList = { profiles, activeId: text(storedActive), orphans };
  let changed = false;
  const autoCreated = (Array.isArray(storedAuto) ? storedAuto : []).filter((x): x is string => typeof x === 'string');
  const autoPlatforms = new Set(autoCreated.map((id) => own(OLDER_PROVIDER_IDS, id)?.[0] ?? id));
  const created: string[] = [];
  for (const platform of SPEECH_CATALOGUE) {
    const older = await olderCredentials(platform);
    if (!(older.apiKey?.trim() || older.otherKey?.trim())) continue;
    if (profiles.some((p) => p.provider === platform.id) || autoPlatforms.has(platform.id)) continue;
    profiles.push({ ...newProfile(platform.id), ...older });
    created.push(platform.id);
  }
  if (created.length > 0) {
    changed = true;
    await setSetting('cloudAsr.autoCreatedProviders', [...autoCreated, ...created]);
  }
  if (list.activeId === '' && profiles.length > 0) {
    const provider = await getSetting<string>('cloudAsr.provider', 'doubao_v2');
    const platform = own(OLDER_PROVIDER_IDS, provider)?.[0] ?? provider;
    list.activeId = (profiles.find((p) => p.provider === platform) ?? profiles[0]).id;
    changed = true;
  }
  const resolved = activeOf(list)?.id ?? '';
  if (resolved !== list.activeId) {
    list.activeId = resolved;
    changed = true;
  }
  if (changed) await saveSpeechProfiles(list);
  return list;
}

export async function saveSpeechProfiles(list: ProfileList): Promise<void> {
  const active = activeOf(list);
  await setSetting('cloudAsr.profiles', [...list.profiles, ...list.orphans]);
  await setSetting('cloudAsr.activeProfileId', active?.id ?? '');
  const credentials = active ? profileCredentials(active) : { apiKey: '', appId: '' };
  const flat: Array<[string, string]> = [
    ['cloudAsr.provider', active ? profileProviderId(active) : ''],
    ['cloudAsr.model', active ? profileApiModel(active) : ''],
    ['cloudAsr.apiKey', credentials.apiKey],
    ['cloudAsr.appId', credentials.appId],
    ['cloudAsr.qwen.workspaceId', active?.workspaceId.trim() ?? ''],
    ['cloudAsr.omniSystemPrompt', active?.omniPrompt ?? ''],
    ['cloudAsr.baseUrl', active ? profileCustomUrl(active) : ''],
    ['cloudAsr.protocol', active?.protocol ?? 'auto'],
  ];
  for (const [key, value] of flat) await setSetting(key, value);
}

interface DownloadedModel {
  id?: unknown;
  modelId?: unknown;
  complete?: unknown;
}

/** Whether `modelId` is among the downloaded models, complete. Throws when the list cannot be read. */
export async function isLocalModelDownloaded(modelId: string): Promise<boolean> {
  const list = await listDownloadedModels();
  return Array.isArray(list) && list.some((m: DownloadedModel) => (m?.id === modelId || m?.modelId === modelId) && m?.complete === true);
}

// ---- work-mode status ----

export interface ModeStatus {
  mode: string;
  detail: string;
  ready: boolean | null;
  blockedReason: string;
  /** The model is on disk but the engine could not load it. */
  loadFailed?: boolean;
}

// The local model the engine last failed to load, with its failure; cleared
// by the next load that works.
let localLoadFailure: { modelId: string; error: unknown } | null = null;

const loadListeners = new Set<() => void>();

/** What the engine said of loading `modelId`: null when it loaded. */
export function noteLocalModelLoad(modelId: string, error: unknown): void {
  const before = localLoadFailure;
  localLoadFailure = error === null ? (before?.modelId === modelId ? null : before) : { modelId, error };
  if (before === localLoadFailure) return;
  for (const listener of [...loadListeners]) listener();
  void refreshModeStatus().catch(() => undefined);
}

/** Told when the engine's last word on a model changes, whatever the work mode. */
export function subscribeLocalModelLoad(listener: () => void): () => void {
  loadListeners.add(listener);
  return () => loadListeners.delete(listener);
}

export const getLocalModelLoadFailure = () => localLoadFailure;

/** Why `modelId` last failed to load, in the words of every other view of that failure; '' once it loaded. */
export function localModelLoadFailureText(failure: typeof localLoadFailure, modelId: string): string {
  return failure?.modelId === modelId ? classifyProviderError(failure.error).message : '';
}

/** Loads `modelId` into the engine for a page that chose it, noting how it went so every view of the model says so. */
export async function preloadChosenModel(modelId: string, accelerator: string, gpuDevice: string): Promise<void> {
  try {
    await preloadLocalModel(modelId, accelerator, gpuDevice);
  } catch (error) {
    noteLocalModelLoad(modelId, error);
    return;
  }
  noteLocalModelLoad(modelId, null);
}

let modeStatus: ModeStatus = { mode: 'server', detail: '', ready: null, blockedReason: '' };
const statusListeners = new Set<(status: ModeStatus) => void>();

export const getModeStatus = (): ModeStatus => modeStatus;

export function subscribeModeStatus(listener: (status: ModeStatus) => void): () => void {
  statusListeners.add(listener);
  return () => statusListeners.delete(listener);
}

async function computeModeStatus(): Promise<ModeStatus> {
  const stored = await getSetting<string>('workMode', 'server');
  if (stored === 'local') {
    const modelId = (await getSetting<string>('localAsr.modelId', 'sensevoice-small-gguf')).trim() || 'sensevoice-small-gguf';
    let detail = modelId;
    try {
      const available = await listAvailableModels();
      const entry = Array.isArray(available) ? available.find((x: { id?: unknown }) => x?.id === modelId) : undefined;
      if (entry && typeof entry.name === 'string' && entry.name !== '') detail = entry.name;
    } catch {
      // the id stands in for its name
    }
    try {
      const ready = await isLocalModelDownloaded(modelId);
      if (!ready) return { mode: 'local', detail, ready, blockedReason: translate('modeStatus.modelNotDownloaded') };
      // On disk is not usable: the engine's last word on this model decides.
      if (localLoadFailure?.modelId === modelId)
        return { mode: 'local', detail, ready: false, blockedReason: classifyProviderError(localLoadFailure.error).message, loadFailed: true };
      return { mode: 'local', detail, ready, blockedReason: '' };
    } catch {
      return { mode: 'local', detail, ready: false, blockedReason: translate('modeStatus.modelListUnavailable') };
    }
  }
  if (stored === 'cloud_api') {
    const active = activeOf(await loadSpeechProfiles());
    if (!active) return { mode: 'cloud_api', detail: translate('modeStatus.notConfigured'), ready: false, blockedReason: translate('modeStatus.noAsrService') };
    const missing = missingCredential(active) || (modelEntry(active).needsWorkspaceId && !active.workspaceId.trim() ? translate('modeStatus.noWorkspace') : '');
    return { mode: 'cloud_api', detail: modeStatusName(profileProviderId(active)), ready: missing === '', blockedReason: missing };
  }
  return { mode: 'server', detail: '', ready: null, blockedReason: '' };
}

/** At start-up, after the work mode or the active profile changed, and when the language changes. */
export async function refreshModeStatus(): Promise<ModeStatus> {
  const next = await computeModeStatus();
  const keys = new Set([...Object.keys(next), ...Object.keys(modeStatus)]) as Set<keyof ModeStatus>;
  const same = [...keys].every((k) => next[k] === modeStatus[k]);
  if (!same) {
    modeStatus = next;
    for (const listener of [...statusListeners]) listener(next);
  }
  return modeStatus;
}
