// The clean-up seam the dictation run calls. The recorder's
// `installCleanupServices()` (once at client boot) plugs this module into its
// own seam; call `refreshCleanupRuntime()` after a page changes presets,
// rules or hotwords.
// Used directly, one run goes like this:
//
//   At recording start
//     const reading = readTextContext(snapshot.textContext)     // usable context, or a selection too long to edit
//     const resolution = resolvePrompt({ appContext, presets, activePresetId, appRules, userStats, hotwords, injectHotwords })
//     let systemPrompt = applyTextContextToPrompt(resolution.systemPrompt, reading.usable, selectionEditPrompt)
//     const selectionAiConfig = aiEnabled ? await loadSelectionEditAiConfig(reading.usable) : null
//     snapshot: RunAiConfig { workMode, aiEnabled, aiMinDurationSec, serverAiSource: getServerAiSource(),
//                             selectionAiOverride: selectionAiConfig !== null }
//   At stop
//     const policy = policyFromSnapshot(snapshot, workMode, durationSec, integratedAsr)
//     (work mode "server": send `disable_ai` unless policy.allowCall && policy.route === 'managed')
//   When the transcript arrives (client routes)
//     const result = await runCustomCleanup({ asrText, startOptions: { systemPrompt, textContext: reading.usable,
//                                             selectionAiConfig }, policy, outcomeContext, logSource, isCurrent })
//     (undefined: the run went stale; drop it.) The managed route classifies the server's answer with
//     reportCleanupOutcome(outcomeContext, policy, { asrTextEmpty, serverError, serverProvider, llmMs, model }).
//   Before insertion
//     const choice = chooseBaseText({ asrText, llmText: result.llmText, contextApplied: result.contextApplied,
//                                     textContext: reading.usable, selectionTooLong: reading.selectionTooLong })
//     const text = choice.selectedEditWasApplied ? await postProcessText(choice.baseText, { rawAsr: choice.rawAsr })
//                                                : choice.baseText
//     if (!choice.pasteAllowed) show `text` on a result card and paste nothing: the user's selection was
//     longer than the edit could see, and pasting would replace all of it.
//
// Cloud recognition restores hotword spelling on the recogniser's text first:
//     restoreHotwordSpelling(asrText, hotwords)

export {
  CUSTOM_AI_TIMEOUT_MS,
  classifyCleanupOutcome,
  cleanupResult,
  policyFromSnapshot,
  readCustomAiConfig,
  readServerAiSource,
  reportCleanupOutcome,
  resolveCleanupPolicy,
  runCustomCleanup,
} from './policy';
export type {
  CleanupEvidence,
  CleanupOperationContext,
  CleanupOutcome,
  CleanupPolicy,
  CleanupResult,
  CleanupStartOptions,
  CustomCleanupInput,
  RunAiConfig,
  ServerAiSource,
} from './policy';
export { buildHotwordGlossary, resolvePrompt } from './prompt';
export type { PromptResolution, ResolvePromptInput } from './prompt';
export {
  CONTEXT_AWARE_BLOCK,
  SELECTION_EDIT_PROMPT,
  applyTextContextToPrompt,
  chooseBaseText,
  describeTextContextCapture,
  loadSelectionEditAiConfig,
  normalizeSelectionEditPrompt,
  normalizeTextContext,
  readTextContext,
  withLegacyContextBlock,
} from './textContext';
export type { BaseTextChoice, SelectionEditAiConfig, TextContext, TextContextReading } from './textContext';
export { postProcessText, loadTextPostProcessSettings, loadTextReplacements } from './postProcess';
export { restoreHotwordSpelling } from './hotwordSpelling';
export { effectiveHotwords, effectiveHotwordsFromSettings, HOTWORD_LIMIT } from './hotwords';
export {
  ActivePresetIndicator,
  getActivePresetId,
  listPromptPresets,
  pickActivePreset,
  setActivePresetId,
} from './presets';
export type { PromptPreset } from './presets';
export {
  buildStatsAppId,
  firstMatchingRule,
  loadAppPromptRules,
  loadUserStats,
  recordSessionStats,
} from './appRules';
export type { AppContextLike, AppPromptRule, UserStats } from './appRules';
export {
  getAiEnabled,
  getServerAiSource,
  initAiEnabledSwitch,
  loadServerAiSource,
  setAiEnabled,
  setAiSwitchRecorderHooks,
  setServerAiSourceCache,
  subscribeAiEnabled,
  toggleAiEnabled,
} from './aiSwitch';
export type { AiSwitchRecorderHooks } from './aiSwitch';
