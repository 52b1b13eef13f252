// Stored language-model profiles: loading (with the one-time move of the
// per-provider settings of earlier versions), saving with the active
// profile mirrored into the four keys the clean-up call reads, and the
// connection test.

import { getSetting, setSetting, testAiConnection } from '../bridge';
import { classifyProviderError } from '../errors/errorCodes';
import { AI_PROVIDER_CATALOG, normalizeAiProfiles, providerEntry, resolveActiveProfile, type AiProfile } from './providers';

export const AI_PROFILES_CHANGED_EVENT = 'ai-profiles-changed';

export interface AiProfileState {
  profiles: AiProfile[];
  activeId: string;
}

const randomBase36 = (count: number) =>
  Array.from({ length: count }, () => Math.floor(Math.random() * 36).toString(36)).join('');

export function newAiProfile(provider: string, now = Date.now()): AiProfile {
  const entry = providerEntry(provider);
  return { id: `p-${now.toString(36)}${randomBase36(4)}`, provider: entry.value, apiUrl: entry.defaultUrl, apiKey: '', model: entry.defaultModels[0] ?? '' };
}

function parseLatencies(text: string): Map<string, number> {
  const out = new Map<string, number>();
  for (const pair of text.split(',')) {
    const at = pair.lastIndexOf('=');
    if (at <= 0) continue;
    const ms = Number(pair.slice(at + 1).trim());
    if (Number.isFinite(ms)) out.set(pair.slice(0, at).trim(), ms);
  }
  return out;
}

/** Profiles from the per-provider keys of earlier versions; those keys are left as they are. */
export async function migrateLegacyAiSettings(): Promise<AiProfileState> {
  const oldProvider = await getSetting<string>('cloudAi.provider', 'deepseek');
  const oldModel = (await getSetting<string>('cloudAi.model', '')).trim();
  const profiles: AiProfile[] = [];
  for (const entry of AI_PROVIDER_CATALOG) {
    const read = (field: string) => getSetting<string>(`cloudAi.${entry.value}.${field}`, '');
    const [url, key, model, models, latency] = await Promise.all(['apiUrl', 'apiKey', 'model', 'models', 'latency'].map(read));
    const apiUrl = url.trim() || entry.defaultUrl;
    if (apiUrl === '' || (!entry.keyless && key.trim() === '')) continue;
    const names = models.split(',').map((m) => m.trim());
    const stored = model.trim();
    const list = [...new Set((stored && !names.includes(stored) ? [stored, ...names] : names).filter((m) => m !== ''))];
    const latencies = parseLatencies(latency);
    for (const name of list) {
      const profile: AiProfile = { id: `legacy-${entry.value}-${name}`, provider: entry.value, apiUrl, apiKey: key, model: name };
      const ms = latencies.get(name);
      if (ms !== undefined) profile.check = { ok: true, latencyMs: ms };
      profiles.push(profile);
    }
  }
  const active =
    profiles.find((p) => p.provider === oldProvider && p.model === oldModel) ??
    profiles.find((p) => p.provider === oldProvider) ??
    profiles[0];
  return { profiles, activeId: active?.id ?? '' };
}

export async function saveAiProfiles(state: AiProfileState): Promise<void> {
  const active = resolveActiveProfile(state.profiles, state.activeId);
  await setSetting('cloudAi.profiles', state.profiles);
  await setSetting('cloudAi.activeProfileId', active?.id ?? '');
  await setSetting('cloudAi.provider', active?.provider ?? '');
  await setSetting('cloudAi.apiUrl', active?.apiUrl ?? '');
  await setSetting('cloudAi.apiKey', active?.apiKey ?? '');
  await setSetting('cloudAi.model', active?.model ?? '');
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(AI_PROFILES_CHANGED_EVENT));
}

export async function loadAiProfiles(): Promise<AiProfileState> {
  const migrated = await getSetting<boolean>('cloudAi.profilesMigrated', false);
  let profiles = normalizeAiProfiles(await getSetting<unknown>('cloudAi.profiles', []));
  let activeId = await getSetting<string>('cloudAi.activeProfileId', '');
  let changed = false;
  if (!migrated) {
    if (profiles.length === 0) {
      ({ profiles, activeId } = await migrateLegacyAiSettings());
      changed = profiles.length > 0;
    }
    await setSetting('cloudAi.profilesMigrated', true);
  }
  const active = resolveActiveProfile(profiles, activeId);
  if ((active && active.id !== activeId) || (!active && activeId !== '')) {
    activeId = active?.id ?? '';
    changed = true;
  }
  if (changed) await saveAiProfiles({ profiles, activeId });
  return { profiles, activeId };
}

export interface AiTestResult {
  ok: boolean;
  elapsedMs?: number;
  reply?: string;
  message?: string;
  detail?: string;
}

/** The text after "Reply:" on the first line that begins with it. */
export function replyFromTestDetail(detail: unknown): string {
  const text = typeof detail === 'string' ? detail : Array.isArray(detail) ? detail.join('\n') : '';
  const line = text.split('\n').find((l) => l.startsWith('Reply:'));
  return line ? line.slice('Reply:'.length).trim() : '';
}

export async function testAiProfile(profile: AiProfile): Promise<AiTestResult> {
  try {
    const answer = (await testAiConnection({
      provider: profile.provider,
      api_url: profile.apiUrl,
      api_key: profile.apiKey,
      model: profile.model,
    })) as { ok?: unknown; elapsed_ms?: unknown; message?: unknown; detail?: unknown } | null;
    if (answer?.ok === true) {
      return { ok: true, elapsedMs: typeof answer.elapsed_ms === 'number' ? answer.elapsed_ms : 0, reply: replyFromTestDetail(answer.detail) };
    }
    const mapped = classifyProviderError(typeof answer?.message === 'string' ? answer.message : 'test failed');
    return { ok: false, message: mapped.message, detail: mapped.detail };
  } catch (error) {
    const mapped = classifyProviderError(error);
    return { ok: false, message: mapped.message, detail: mapped.detail };
  }
}
