// Stored language-model profiles: loading (with the one-time move of the
// per-provider settings of earlier versions), saving with the active
// profile mirrored into the four keys the clean-up call reads, and the
// connection test.

import { getSetting, setSetting, testAiConnection } from '../bridge';
import { classifyProviderError } from '../errors/errorCodes';
import { AI_PROVIDER_CATALOG, normalizeAiProfiles, providerEntry, resolveActiveProfile, validateApiUrl, type AiProfile } from './providers';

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

export interface EditorSave {
  state: AiProfileState;
  /** The profiles this save wrote, the edited one first. */
  written: AiProfile[];
}

/**
 * The profile list after the editor's save: the first model stays on the
 * edited profile, every further chip becomes a new profile with the same
 * endpoint and key. An old test result survives only where nothing it
 * tested changed. Returns a message key instead when the address is unusable.
 */
export function profilesFromEditor(
  state: AiProfileState,
  edited: AiProfile,
  chips: readonly string[],
  modelInput: string,
  isNew: boolean,
  now = Date.now(),
): EditorSave | { error: string } {
  const entry = providerEntry(edited.provider);
  const typed = modelInput.trim();
  const models = [...chips.map((c) => c.trim()).filter((c) => c !== '')];
  if (typed !== '' && !models.includes(typed)) models.push(typed);
  const apiUrl = edited.apiUrl.trim() || (entry.urlOptional ? entry.defaultUrl : '');
  const apiKey = edited.apiKey.trim();
  const invalid = validateApiUrl(apiUrl);
  if (invalid) return { error: invalid.key };
  if (apiUrl === '') return { error: entry.keyless ? 'ai.err.ollamaUrlEmpty' : 'ai.err.apiUrlEmpty' };

  const base = { provider: entry.value, apiUrl, apiKey };
  const written: AiProfile[] = (models.length === 0 ? [''] : models).map((model, index) =>
    index === 0 ? { ...base, id: edited.id, model } : { ...newAiProfile(entry.value, now + index), ...base, model },
  );
  for (const profile of written) {
    const old = state.profiles.find((p) => p.id === profile.id);
    if (old?.check && old.provider === profile.provider && old.apiUrl === profile.apiUrl && old.apiKey === profile.apiKey && old.model === profile.model) {
      profile.check = old.check;
    }
  }
  const profiles = state.profiles.map((p) => written.find((w) => w.id === p.id) ?? p);
  for (const profile of written) if (!profiles.some((p) => p.id === profile.id)) profiles.push(profile);
  return { state: { profiles, activeId: isNew ? written[0].id : state.activeId }, written };
}

export function profileTitle(profile: AiProfile, translate: (key: string) => string): string {
  return profile.model.trim() || translate('aiProvider.noModel');
}

function hostOf(text: string): string {
  try {
    return new URL(text.trim()).host;
  } catch {
    return text.trim();
  }
}

export function profileSubtitle(profile: AiProfile, translate: (key: string) => string): string {
  const entry = providerEntry(profile.provider);
  const label = entry.labelIsKey ? translate(entry.label) : entry.label;
  const host = hostOf(profile.apiUrl);
  return host !== '' && host !== hostOf(entry.defaultUrl) ? `${label} · ${host}` : label;
}
