// Per-application rules (a base preset and an added instruction for the
// application in front) and the user profile drawn from usage statistics.
// The rule list's order is the matching priority: the first enabled rule
// that matches wins.

import { getSetting, setSetting, storeGet, storeSet } from '../bridge';
import { BUILTIN_APP_RULES, USER_SCENES } from './appRuleData';

export { BUILTIN_APP_RULES, USER_SCENES } from './appRuleData';

export interface AppMatcher {
  processNames: string[];
  windowTitleIncludes: string[];
  windowClasses: string[];
  automationIds: string[];
}

export interface AppPromptRule {
  id: string;
  appId: string;
  name: string;
  builtin: boolean;
  enabled: boolean;
  presetId?: string;
  promptAppend: string;
  matcher: AppMatcher;
}

export interface UserScene {
  id: string;
  label: string;
  matchers: readonly string[];
  promptSnippet: string;
}

/** The fields of the application context that rules read. */
export interface AppContextLike {
  processName?: unknown;
  exePath?: unknown;
  bundleId?: unknown;
  windowTitle?: unknown;
  windowClass?: unknown;
  automationId?: unknown;
}

export const APP_RULES_KEY = 'appPromptRules';
const MATCHER_FIELDS = ['processNames', 'windowTitleIncludes', 'windowClasses', 'automationIds'] as const;

const str = (value: unknown) => (typeof value === 'string' ? value : '');
const copyRule = (rule: AppPromptRule): AppPromptRule => structuredClone(rule);
const builtinTemplate = (id: string) => BUILTIN_APP_RULES.find((r) => r.id === id);

function stringList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is string => typeof v === 'string').map((v) => v.trim()).filter((v) => v !== '');
}

export function normalizeAppPromptRule(item: unknown, template?: AppPromptRule): AppPromptRule | undefined {
  const fallback = template ? copyRule(template) : undefined;
  if (item === null || typeof item !== 'object' || Array.isArray(item)) return fallback;
  const raw = item as Record<string, unknown>;
  const pick = (key: 'id' | 'appId' | 'name') => (typeof raw[key] === 'string' ? (raw[key] as string) : str(template?.[key])).trim();
  const id = pick('id');
  const appId = pick('appId');
  const name = pick('name');
  if (id === '' || appId === '' || name === '') return fallback;
  const presetId = (typeof raw.presetId === 'string' ? raw.presetId : str(template?.presetId)).trim();
  const promptAppend = (typeof raw.promptAppend === 'string' ? raw.promptAppend : str(template?.promptAppend)).trim();
  const matcherSource = raw.matcher !== null && typeof raw.matcher === 'object' ? (raw.matcher as Record<string, unknown>) : template?.matcher;
  const matcher = Object.fromEntries(
    MATCHER_FIELDS.map((field) => [field, stringList((matcherSource as Record<string, unknown> | undefined)?.[field])]),
  ) as unknown as AppMatcher;
  const rule: AppPromptRule = {
    id,
    appId,
    name,
    builtin: raw.builtin === true || template?.builtin === true,
    enabled: typeof raw.enabled === 'boolean' ? raw.enabled : (template?.enabled ?? false),
    promptAppend,
    matcher,
  };
  if (presetId !== '') rule.presetId = presetId;
  return rule;
}

/** Stored rules read back: junk dropped, the first of a repeated id kept, missing built-ins appended. */
export function normalizeAppPromptRules(stored: unknown): AppPromptRule[] {
  const items = Array.isArray(stored) ? stored : [];
  const taken = new Set<string>();
  const rules: AppPromptRule[] = [];
  for (const item of items) {
    const id = item !== null && typeof item === 'object' ? str((item as Record<string, unknown>).id).trim() : '';
    const template = builtinTemplate(id);
    const rule = normalizeAppPromptRule(item, template);
    if (!rule || taken.has(rule.id)) continue;
    if (!builtinTemplate(rule.id)) rule.builtin = false;
    taken.add(rule.id);
    rules.push(rule);
  }
  for (const template of BUILTIN_APP_RULES) if (!taken.has(template.id)) rules.push(copyRule(template));
  return rules;
}

export async function loadAppPromptRules(): Promise<AppPromptRule[]> {
  return normalizeAppPromptRules(await storeGet(APP_RULES_KEY));
}

/** The store keys rows by id and stops at a repeat, so a repeated id is never written. */
export async function saveAppPromptRules(rules: readonly AppPromptRule[]): Promise<void> {
  const seen = new Set<string>();
  await storeSet(APP_RULES_KEY, rules.filter((rule) => !seen.has(rule.id) && (seen.add(rule.id), true)) as unknown[]);
}

const lastPathSegment = (path: string) => path.split(/[\\/]/).pop() ?? '';

export function matchAppRule(rule: AppPromptRule, context: AppContextLike | null | undefined): boolean {
  if (!context) return false;
  // Names compare by their file alone: a rule saved with a whole path (as
  // detected before names were cut at "/" too) still names its program.
  let processKey = lastPathSegment(str(context.processName).trim()).trim().toLowerCase();
  if (processKey === '') processKey = lastPathSegment(str(context.exePath)).trim().toLowerCase();
  const bundleKey = str(context.bundleId).trim().toLowerCase();
  const names = rule.matcher.processNames;
  if (names.length > 0 && (processKey !== '' || bundleKey !== '')) {
    return names.some((name) => {
      const key = lastPathSegment(name.trim()).trim().toLowerCase();
      if (key === '') return false;
      // The built-in rules name Windows files; elsewhere the same program's
      // file has no extension ("code"). A custom rule's names match as typed.
      const bare = rule.builtin && key.endsWith('.exe') ? key.slice(0, -'.exe'.length) : '';
      return key === processKey || (bare !== '' && bare === processKey) || (bundleKey !== '' && key === bundleKey);
    });
  }
  const contains = (value: unknown, fragments: readonly string[]) => {
    const text = str(value).toLowerCase();
    return text !== '' && fragments.some((fragment) => fragment !== '' && text.includes(fragment.toLowerCase()));
  };
  return (
    contains(context.windowTitle, rule.matcher.windowTitleIncludes) ||
    contains(context.windowClass, rule.matcher.windowClasses) ||
    contains(context.automationId, rule.matcher.automationIds)
  );
}

export function firstMatchingRule(rules: readonly AppPromptRule[], context: AppContextLike | null | undefined) {
  return rules.find((rule) => rule.enabled && matchAppRule(rule, context));
}

// ---- List operations (pure; the caller stores the result) ----

export function setAppRuleEnabled(rules: readonly AppPromptRule[], id: string, enabled: boolean): AppPromptRule[] {
  const index = rules.findIndex((r) => r.id === id);
  if (index < 0) return [...rules];
  const updated = { ...rules[index], enabled };
  const rest = rules.filter((_, i) => i !== index);
  // An enabled rule goes to the top, so the rule the user just chose wins.
  return enabled ? [updated, ...rest] : rules.map((r, i) => (i === index ? updated : r));
}

const randomBase36 = (count: number) =>
  Array.from({ length: count }, () => Math.floor(Math.random() * 36).toString(36)).join('');

export function createAppRule(
  rules: readonly AppPromptRule[],
  input: { name: string; processNames: string[]; presetId?: string; promptAppend: string },
  now = Date.now(),
): AppPromptRule[] {
  const id = `custom_${now.toString(36)}_${randomBase36(4)}`;
  const rule: AppPromptRule = {
    id,
    appId: id,
    name: input.name.trim(),
    builtin: false,
    enabled: true,
    promptAppend: input.promptAppend.trim(),
    matcher: { processNames: stringList(input.processNames), windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  };
  if (input.presetId && input.presetId.trim() !== '') rule.presetId = input.presetId.trim();
  return [rule, ...rules];
}

export function resetAppRule(rules: readonly AppPromptRule[], id: string): AppPromptRule[] {
  const template = builtinTemplate(id);
  return rules.map((r) => (r.id === id && template ? copyRule(template) : r));
}

export function deleteAppRule(rules: readonly AppPromptRule[], id: string): AppPromptRule[] {
  return rules.filter((r) => r.id !== id || r.builtin);
}

export function moveAppRule(rules: readonly AppPromptRule[], from: number, to: number): AppPromptRule[] {
  const list = [...rules];
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return list;
  const [moved] = list.splice(from, 1);
  list.splice(to, 0, moved);
  return list;
}

export function updateAppRule(rules: readonly AppPromptRule[], rule: AppPromptRule): AppPromptRule[] {
  return rules.map((r) => (r.id === rule.id ? rule : r));
}

// ---- Usage statistics and the user profile ----

export interface UserStats {
  totalWords: number;
  totalSessions: number;
  domainWords: Record<string, number>;
  appUsageCount: Record<string, number>;
  firstUsedAt?: number;
  lastUsedAt?: number;
}

const emptyStats = (): UserStats => ({ totalWords: 0, totalSessions: 0, domainWords: {}, appUsageCount: {} });

function countMap(value: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [key, count] of Object.entries(value as Record<string, unknown>)) {
    const trimmed = key.trim();
    if (trimmed !== '' && typeof count === 'number' && Number.isFinite(count) && count > 0) out[trimmed] = Math.round(count);
  }
  return out;
}

export function normalizeUserStats(value: unknown): UserStats {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return emptyStats();
  const raw = value as Record<string, unknown>;
  const total = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.max(0, Math.round(v)) : 0);
  const stats: UserStats = {
    totalWords: total(raw.totalWords),
    totalSessions: total(raw.totalSessions),
    domainWords: countMap(raw.domainWords),
    appUsageCount: countMap(raw.appUsageCount),
  };
  for (const key of ['firstUsedAt', 'lastUsedAt'] as const) {
    const at = raw[key];
    if (typeof at === 'number' && Number.isFinite(at) && at > 0) stats[key] = Math.round(at);
  }
  return stats;
}

export async function loadUserStats(): Promise<UserStats> {
  return normalizeUserStats(await getSetting<unknown>('userStats', null));
}

export async function saveUserStats(stats: UserStats): Promise<void> {
  await setSetting('userStats', stats);
}

/** Counts one dictation of `length` characters for the application key. */
export async function recordSessionStats(appKey: string, length: number, now = Date.now()): Promise<UserStats> {
  const key = appKey.trim() || 'unknown';
  const count = Math.max(0, Math.round(Number.isFinite(length) ? length : 0));
  const stats = await loadUserStats();
  stats.totalWords += count;
  stats.totalSessions += 1;
  stats.lastUsedAt = now;
  stats.firstUsedAt ??= now;
  if (count > 0) stats.domainWords[key] = (stats.domainWords[key] ?? 0) + count;
  stats.appUsageCount[key] = (stats.appUsageCount[key] ?? 0) + 1;
  await saveUserStats(stats);
  return stats;
}

export function buildStatsAppId(context: AppContextLike | null | undefined, ruleAppId?: string): string {
  const processName = str(context?.processName).trim();
  if (processName !== '') return processName;
  const segment = str(context?.exePath).split(/[\\/]/).filter((s) => s.trim() !== '').pop();
  if (segment) return segment.trim();
  return (ruleAppId ?? '').trim() || 'unknown';
}

export interface SceneShare {
  id: string;
  label: string;
  words: number;
  ratio: number;
}

function sceneOf(appKey: string): UserScene {
  const key = appKey.trim().toLowerCase();
  return USER_SCENES.find((scene) => scene.matchers.some((m) => key.includes(m))) ?? USER_SCENES[USER_SCENES.length - 1];
}

export function topUserScenes(stats: UserStats, count = 3): SceneShare[] {
  const domainTotal = Object.values(stats.domainWords).reduce((sum, n) => sum + n, 0);
  const total = stats.totalWords > 0 ? stats.totalWords : domainTotal;
  if (total <= 0) return [];
  const shares = new Map<string, SceneShare>();
  for (const [key, words] of Object.entries(stats.domainWords)) {
    if (!(words > 0)) continue;
    const scene = sceneOf(key);
    const share = shares.get(scene.id) ?? { id: scene.id, label: scene.label, words: 0, ratio: 0 };
    share.words += words;
    shares.set(scene.id, share);
  }
  // Stable sort: equal counts keep the order in which their scenes first occurred.
  return [...shares.values()]
    .map((share) => ({ ...share, ratio: share.words / total }))
    .sort((a, b) => b.words - a.words)
    .slice(0, count);
}

/** One sentence about the user's main kind of work, once enough has been dictated. */
export function userProfileSnippet(stats: UserStats): string {
  if (stats.totalWords <= 1000) return '';
  const [top] = topUserScenes(stats, 1);
  if (!top || top.ratio <= 0.3) return '';
  return USER_SCENES.find((scene) => scene.id === top.id)?.promptSnippet ?? '';
}
