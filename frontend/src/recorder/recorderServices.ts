// Plugs clean-up and post-processing into the recorder's seam. The seam
// resolves the prompt synchronously, so the settings it needs are kept in
// a runtime copy that `refreshCleanupRuntime` reloads (at boot and after a
// page changes them); a recording already running keeps what it resolved.

import { getSetting, subscribe } from '../bridge';
import { addRuntimeEvent } from '../debug/debugLog';
import { setCleanupServices, type CleanupServices, type CustomCleanupRun, type PromptRouting, type ServerCleanupEvidence } from './cleanupSeam';
import type { FinalResult, RunAiConfig, RunStartOptions, StopPolicy } from './types';
import { cleanupFinalFields } from './providerCleanup';
import { loadAppPromptRules, loadUserStats, recordSessionStats, type AppPromptRule, type UserStats } from '../cleanup/appRules';
import { effectiveHotwordsFromSettings } from '../cleanup/hotwords';
import { classifyCleanupOutcome, policyFromSnapshot, runCustomCleanup, type CleanupPolicy } from '../cleanup/policy';
import { postProcessText } from '../cleanup/postProcess';
import { getServerCleanupAvailable } from '../cleanup/serverCleanup';
import { ActivePresetIndicator, getActivePresetId, listPromptPresets, setActivePresetId, type PromptPreset } from '../cleanup/presets';
import { resolvePrompt } from '../cleanup/prompt';
import { applyTextContextToPrompt, normalizeSelectionEditPrompt, readTextContext, type TextContext } from '../cleanup/textContext';

export interface CleanupRuntime {
  presets: PromptPreset[];
  activePresetId: string;
  appRules: AppPromptRule[];
  userStats: UserStats;
  hotwords: string[];
  injectHotwords: boolean;
  selectionEditPrompt: string;
}

let runtime: CleanupRuntime = {
  presets: [],
  activePresetId: 'intent',
  appRules: [],
  userStats: { totalWords: 0, totalSessions: 0, domainWords: {}, appUsageCount: {} },
  hotwords: [],
  injectHotwords: false,
  selectionEditPrompt: '',
};

export const getCleanupRuntime = (): Readonly<CleanupRuntime> => runtime;

export async function refreshCleanupRuntime(): Promise<CleanupRuntime> {
  const read = (key: string) => getSetting<unknown>(key, null);
  const [presets, activePresetId, appRules, userStats, injectHotwords, selectionEditPrompt, ...hotwordSettings] = await Promise.all([
    listPromptPresets(),
    getActivePresetId(),
    loadAppPromptRules(),
    loadUserStats(),
    getSetting<boolean>('injectHotwordsToPrompt', false),
    getSetting<string>('contextSelectionEditPrompt', ''),
    read('builtinSetWords'),
    read('builtinSetExtraWords'),
    read('builtinSetActive'),
    read('customHotwordThemes'),
    read('customThemeActive'),
  ]);
  const [builtinSetWords, builtinSetExtraWords, builtinSetActive, customHotwordThemes, customThemeActive] = hotwordSettings;
  runtime = {
    presets,
    activePresetId,
    appRules,
    userStats,
    hotwords: effectiveHotwordsFromSettings({ builtinSetWords, builtinSetExtraWords, builtinSetActive, customHotwordThemes, customThemeActive }),
    injectHotwords,
    selectionEditPrompt: normalizeSelectionEditPrompt(selectionEditPrompt),
  };
  return runtime;
}

function resolveRunPrompt({ appContext, textContext }: { appContext: Record<string, unknown> | null; textContext: TextContext | null }): PromptRouting {
  const resolution = resolvePrompt({ appContext, ...runtime });
  const routing: PromptRouting = {
    systemPrompt: applyTextContextToPrompt(resolution.systemPrompt, textContext, runtime.selectionEditPrompt),
    presetId: resolution.preset.id,
    presetName: resolution.preset.name,
    summary: textContext ? `${resolution.summary} | Text context: ${textContext.selectedText ? 'selection' : 'caret'}` : resolution.summary,
  };
  if (resolution.appId) routing.appId = resolution.appId;
  if (resolution.appName) routing.appName = resolution.appName;
  if (resolution.matchedRule) routing.promptRuleId = resolution.matchedRule.id;
  return routing;
}

/**
 * Decided once at stop with the measured length. The companion server is
 * told `disable_ai` unless it is the one to clean up; the decision travels
 * with the run so the final is classified with the same reason.
 */
function stopPolicy(aiConfig: RunAiConfig | null, audioSec: number): StopPolicy {
  const policy = policyFromSnapshot(aiConfig, aiConfig?.workMode ?? 'server', audioSec);
  return {
    disableAi: !(policy.allowCall && policy.route === 'managed'),
    allowCall: policy.allowCall,
    reason: policy.reason,
    policy,
    cleanupUnavailable: policy.allowCall && policy.route === 'managed' && getServerCleanupAvailable() === false,
  };
}

const isCleanupPolicy = (value: unknown): value is CleanupPolicy =>
  value !== null && typeof value === 'object' && typeof (value as CleanupPolicy).route === 'string' &&
  typeof (value as CleanupPolicy).allowCall === 'boolean';

function classifyServerOutcome(evidence: ServerCleanupEvidence) {
  const decided = evidence.stopPolicy?.policy;
  // Without a stop decision the seam knows only whether the server was told not to clean up.
  const policy: CleanupPolicy = isCleanupPolicy(decided)
    ? decided
    : {
        aiEnabled: true, workMode: 'server', audioMs: 0, minAudioMs: 0, route: 'managed',
        allowCall: !evidence.disableAi, reason: evidence.disableAi ? 'ai_off' : undefined,
      };
  const outcome = classifyCleanupOutcome(policy, evidence);
  return { aiSource: outcome.source, aiStatus: outcome.status, aiProvider: outcome.provider };
}

async function runCustomCleanupForRun(asrText: string, options: RunStartOptions, run: CustomCleanupRun): Promise<Partial<FinalResult>> {
  const reading = readTextContext(options.textContext);
  const selectionAiConfig = options.aiConfig.selectionAiOverride ? (options.selectionAiConfig ?? null) : null;
  const decided = run.stopPolicy?.policy;
  const policy = isCleanupPolicy(decided) ? decided : policyFromSnapshot(options.aiConfig, options.aiConfig.workMode, run.durationSec);
  const result = await runCustomCleanup({
    asrText,
    startOptions: { systemPrompt: options.systemPrompt, textContext: reading.usable, selectionAiConfig },
    policy,
    outcomeContext: { operationId: options.operationId, trigger: 'live' },
    logSource: options.aiConfig.workMode === 'server' ? 'server' : options.aiConfig.workMode,
    isCurrent: run.isCurrent,
  });
  return result ? cleanupFinalFields(result) : { llmText: asrText };
}

export const CLEANUP_SERVICES: CleanupServices = {
  refreshRuntime: async () => ({ hotwords: (await refreshCleanupRuntime()).hotwords }),
  resolvePrompt: resolveRunPrompt,
  stopPolicy,
  classifyServerOutcome,
  runCustomCleanup: runCustomCleanupForRun,
  recordSessionStats: async (appId, length) => {
    const userStats = await recordSessionStats(appId, length);
    runtime = { ...runtime, userStats };
    return userStats;
  },
  postProcessText: (text, raw) => postProcessText(text, { rawAsr: raw }),
};

/** The recorder's toast for a preset switch; it shows it only while idle. */
export type ShowPresetSwitched = (name: string) => void;

/**
 * Switches the active preset from the `switch-preset` key. Only the runtime
 * copy, the indicator and the stored id change; a recording already running
 * keeps the prompt it resolved at its start.
 */
export async function handlePresetSwitch(presetId: string, showPresetSwitched?: ShowPresetSwitched): Promise<void> {
  try {
    let preset = runtime.presets.find((p) => p.id === presetId);
    if (!preset) {
      runtime = { ...runtime, presets: await listPromptPresets() };
      preset = runtime.presets.find((p) => p.id === presetId);
    }
    if (!preset) {
      addRuntimeEvent('warn', 'recorder', 'Failed to switch cleanup preset: preset not found', { presetId });
      return;
    }
    const before = { runtime: runtime.activePresetId, indicator: ActivePresetIndicator.get() };
    runtime = { ...runtime, activePresetId: preset.id };
    ActivePresetIndicator.set(preset.id, preset.name);
    showPresetSwitched?.(preset.name);
    addRuntimeEvent('info', 'recorder', 'Cleanup preset switched by shortcut', { presetId, name: preset.name });
    try {
      await setActivePresetId(preset.id);
    } catch (error) {
      // Not stored: clean-up and the title bar go back to the preset that is.
      if (runtime.activePresetId === preset.id) runtime = { ...runtime, activePresetId: before.runtime };
      if (ActivePresetIndicator.get().id === preset.id) ActivePresetIndicator.set(before.indicator.id, before.indicator.name);
      throw error;
    }
  } catch (error) {
    addRuntimeEvent('error', 'recorder', 'Cleanup preset switch failed', { error: String(error) });
  }
}

let unlistenPresetSwitch: (() => void) | null = null;

/**
 * Once at client boot, before the first recording. Reads nothing: the
 * recorder's settings refresh loads the runtime as it starts.
 */
export function installCleanupServices(options: { showPresetSwitched?: ShowPresetSwitched } = {}): void {
  setCleanupServices(CLEANUP_SERVICES);
  unlistenPresetSwitch?.();
  unlistenPresetSwitch = subscribe<{ presetId?: unknown } | null>('switch-preset', (payload) => {
    const presetId = typeof payload?.presetId === 'string' ? payload.presetId : '';
    if (presetId !== '') void handlePresetSwitch(presetId, options.showPresetSwitched);
  });
}
