// The user's own language models for clean-up: the provider catalogue,
// stored profiles read back safely, and the checks on what the user types.
// Messages are dictionary keys (with their parameters); the page translates.

import { translate } from '../i18n';
import { isMisleadingAddress } from '../config/addressCheck';

export interface AiProviderEntry {
  value: string;
  /** A dictionary key, or the brand name itself when it needs no translation. */
  label: string;
  labelIsKey: boolean;
  defaultUrl: string;
  defaultModels: readonly string[];
  consoleUrl?: string;
  urlOptional?: boolean;
  keyless?: boolean;
}

export const AI_PROVIDER_CATALOG: readonly AiProviderEntry[] = Object.freeze([
  { value: 'deepseek', label: 'DeepSeek', labelIsKey: false, defaultUrl: 'https://api.deepseek.com', defaultModels: ['deepseek-v4-flash'], consoleUrl: 'https://platform.deepseek.com/api_keys' },
  { value: 'qwen', label: 'aiProvider.qwen', labelIsKey: true, defaultUrl: 'https://dashscope.aliyuncs.com/compatible-mode', defaultModels: ['qwen3.6-flash', 'qwen-plus'], consoleUrl: 'https://bailian.console.aliyun.com/?tab=model#/api-key' },
  { value: 'doubao', label: 'aiProvider.doubao', labelIsKey: true, defaultUrl: 'https://ark.cn-beijing.volces.com/api/v3', defaultModels: ['doubao-seed-2-0-lite-260215'], consoleUrl: 'https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey' },
  { value: 'mimo', label: 'aiProvider.mimo', labelIsKey: true, defaultUrl: 'https://api.xiaomimimo.com/v1', defaultModels: ['mimo-v2.5', 'mimo-v2.5-pro'] },
  { value: 'zhipu', label: 'aiProvider.zhipu', labelIsKey: true, defaultUrl: 'https://open.bigmodel.cn/api/paas/v4', defaultModels: ['glm-4.7-flash', 'glm-4.7'], consoleUrl: 'https://open.bigmodel.cn/usercenter/apikeys' },
  { value: 'groq', label: 'Groq', labelIsKey: false, defaultUrl: 'https://api.groq.com/openai/v1', defaultModels: ['openai/gpt-oss-20b', 'openai/gpt-oss-120b', 'llama-3.3-70b-versatile'], consoleUrl: 'https://console.groq.com/keys' },
  { value: 'openrouter', label: 'OpenRouter', labelIsKey: false, defaultUrl: 'https://openrouter.ai/api/v1', defaultModels: ['deepseek/deepseek-v4.1-flash'], consoleUrl: 'https://openrouter.ai/settings/keys', urlOptional: true },
  { value: 'openai_compat', label: 'aiProvider.openaiCompat', labelIsKey: true, defaultUrl: 'https://api.openai.com', defaultModels: ['gpt-4o-mini'] },
  { value: 'ollama', label: 'aiProvider.ollama', labelIsKey: true, defaultUrl: 'http://127.0.0.1:11434', defaultModels: ['qwen2.5:7b'], keyless: true },
]);

/** The catalogue entry; an unknown value is treated as the first entry. */
export function providerEntry(value: unknown): AiProviderEntry {
  return AI_PROVIDER_CATALOG.find((entry) => entry.value === value) ?? AI_PROVIDER_CATALOG[0];
}

export const recommendedAiProvider = (language: string) => (language === 'en' ? 'openrouter' : 'deepseek');

export interface AiProfileCheck {
  ok: boolean;
  at?: number;
  latencyMs?: number;
  reason?: string;
}

export interface AiProfile {
  id: string;
  provider: string;
  apiUrl: string;
  apiKey: string;
  model: string;
  check?: AiProfileCheck;
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const str = (value: unknown) => (typeof value === 'string' ? value : '');

function normalizeCheck(entry: Record<string, unknown>): AiProfileCheck | undefined {
  const check = entry.check;
  if (check !== null && typeof check === 'object' && typeof (check as AiProfileCheck).ok === 'boolean') {
    const { ok, at, latencyMs, reason } = check as Record<string, unknown>;
    const out: AiProfileCheck = { ok: ok as boolean };
    if (finite(at)) out.at = at;
    if (finite(latencyMs)) out.latencyMs = latencyMs;
    if (typeof reason === 'string' && reason.trim() !== '') out.reason = reason.trim();
    return out;
  }
  // Profiles of an earlier version kept only the latency of a passed test.
  if (finite(entry.latencyMs)) return { ok: true, latencyMs: entry.latencyMs };
  return undefined;
}

/** A stored list repaired on reading: junk skipped, ids made present and unique. */
export function normalizeAiProfiles(stored: unknown): AiProfile[] {
  if (!Array.isArray(stored)) return [];
  const taken = new Set<string>();
  const out: AiProfile[] = [];
  stored.forEach((item, index) => {
    if (item === null || typeof item !== 'object' || Array.isArray(item)) return;
    const entry = item as Record<string, unknown>;
    let id = str(entry.id).trim() || `recovered-${index}`;
    while (taken.has(id)) id += `-${index}`;
    taken.add(id);
    const profile: AiProfile = {
      id,
      provider: typeof entry.provider === 'string' ? entry.provider : AI_PROVIDER_CATALOG[0].value,
      apiUrl: str(entry.apiUrl),
      apiKey: str(entry.apiKey),
      model: str(entry.model),
    };
    const check = normalizeCheck(entry);
    if (check) profile.check = check;
    out.push(profile);
  });
  return out;
}

export function resolveActiveProfile(profiles: readonly AiProfile[], id: string): AiProfile | undefined {
  return profiles.find((p) => p.id === id) ?? profiles[0];
}

/** URL and model set, and a key unless the provider runs without one. */
export function isAiConfigComplete(config: { provider: string; apiUrl: string; apiKey: string; model: string }): boolean {
  return (
    config.apiUrl.trim() !== '' &&
    config.model.trim() !== '' &&
    (config.apiKey.trim() !== '' || providerEntry(config.provider).keyless === true)
  );
}

export const isAiProfileComplete = (profile: AiProfile) => isAiConfigComplete(profile);

export interface Message {
  key: string;
  params?: Record<string, string>;
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function validateApiUrl(text: string): Message | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  if (!/^https?:\/\//i.test(trimmed)) return { key: 'aiProvider.urlNeedsScheme' };
  const url = parseUrl(trimmed);
  if (!url || url.hostname === '') return { key: 'aiProvider.urlInvalid' };
  if (isMisleadingAddress(trimmed)) return { key: 'serverAddress.misleading' };
  return null;
}

export function validateApiKey(provider: string, key: string): Message | null {
  if (key === '') return null;
  if (/\s/.test(key)) return { key: 'aiProvider.keyHasSpace' };
  const entry = providerEntry(provider);
  if ((entry.value === 'deepseek' || entry.value === 'qwen') && !key.trim().startsWith('sk-')) {
    // The label may itself be a dictionary key; the message names the provider as the picker shows it.
    return { key: 'aiProvider.keyPrefix', params: { provider: entry.labelIsKey ? translate(entry.label) : entry.label } };
  }
  return null;
}

function isLoopbackHost(hostname: string): boolean {
  const host = hostname.replace(/^\[|\]$/g, '').toLowerCase();
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

/** A key sent over plain http to another computer can be read on the way; say so. */
export function validateKeyTransport(apiUrl: string, apiKey: string): Message | null {
  if (apiKey.trim() === '') return null;
  const url = parseUrl(apiUrl.trim());
  if (!url || url.protocol !== 'http:' || isLoopbackHost(url.hostname)) return null;
  return { key: 'aiSecurity.keyUnencrypted' };
}

export type LatencyGrade = 'instant' | 'fast' | 'normal' | 'slow' | 'tooSlow';

export function latencyGrade(ms: number): { grade: LatencyGrade; tone: 'ok' | 'warn' | 'bad' } {
  if (ms < 200) return { grade: 'instant', tone: 'ok' };
  if (ms < 500) return { grade: 'fast', tone: 'ok' };
  if (ms < 1000) return { grade: 'normal', tone: 'ok' };
  if (ms < 2000) return { grade: 'slow', tone: 'warn' };
  return { grade: 'tooSlow', tone: 'bad' };
}

export function formatLatency(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`;
}

export const CHECK_FRESH_MS = 24 * 60 * 60 * 1000;
