import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import { cleanupServices } from './cleanupSeam';
import type { RunStartOptions } from './types';
import { BUILTIN_PROMPT_TEXTS } from '../cleanup/builtinPromptTexts';
import { resetCleanupOutcomeLog } from '../cleanup/policy';
import { clearRuntimeEvents, getRuntimeEvents } from '../debug/debugLog';
import { ActivePresetIndicator } from '../cleanup/presets';
import { installCleanupServices, refreshCleanupRuntime } from './recorderServices';
import { CONTEXT_AWARE_BLOCK, readTextContext, SELECTION_EDIT_PROMPT } from '../cleanup/textContext';

let store: Record<string, unknown>;
let fake: FakeBridge;
let toasts: string[];

beforeEach(async () => {
  ({ fake, store } = installMemoryStore({
    appPromptRules: [{ id: 'vscode', enabled: true }],
    builtinSetActive: { ai: true },
    injectHotwordsToPrompt: true,
    'cloudAi.provider': 'ollama',
    'cloudAi.apiUrl': 'http://127.0.0.1:11434',
    'cloudAi.model': 'qwen2.5:7b',
  }));
  resetCleanupOutcomeLog();
  clearRuntimeEvents();
  toasts = [];
  installCleanupServices({ showPresetSwitched: (name) => toasts.push(name) });
  await refreshCleanupRuntime();
});

afterEach(() => uninstallFakeBridge());

const runOptions = (over: Partial<RunStartOptions> = {}): RunStartOptions => ({
  runId: 1, operationId: 'op-1', aiConfig: { workMode: 'server', aiEnabled: true, aiMinDurationSec: 0, serverAiSource: 'custom' },
  systemPrompt: 'SP', disableAi: false, aiMinDurationSec: 0, clientMeta: null, appContext: null, textContext: null, streamingDisplay: false,
  ...over,
});

describe('the recorder seam', () => {
  it('resolves the prompt from the stored rules, hotwords and text context', () => {
    const prompt = (appContext: Record<string, unknown>, textContext: Record<string, unknown>) =>
      cleanupServices().resolvePrompt({ appContext, textContext: readTextContext(textContext).usable });
    const routing = prompt({ processName: 'Code.exe' }, { textBefore: 'x' });
    expect(routing).toMatchObject({ presetId: 'faithful', promptRuleId: 'vscode', appId: 'vscode' });
    expect(routing?.summary).toMatch(/\| Text context: caret$/);
    const caret = routing?.systemPrompt;
    expect(caret?.startsWith(BUILTIN_PROMPT_TEXTS.faithful['zh-CN'])).toBe(true);
    expect(caret).toContain('ChatGPT、GPT、OpenAI');
    expect(caret?.endsWith(CONTEXT_AWARE_BLOCK)).toBe(true);
    expect(prompt({ processName: 'Code.exe' }, { selectedText: 'sel' })?.systemPrompt).toBe(SELECTION_EDIT_PROMPT);
  });

  it('follows a settings change after a refresh', async () => {
    store.activePresetId = 'casual';
    store.appPromptRules = [];
    store.injectHotwordsToPrompt = false;
    expect(cleanupServices().resolvePrompt({ appContext: null, textContext: null })?.systemPrompt).not.toBe(BUILTIN_PROMPT_TEXTS.casual['zh-CN']);
    await refreshCleanupRuntime();
    expect(cleanupServices().resolvePrompt({ appContext: null, textContext: null })?.systemPrompt).toBe(BUILTIN_PROMPT_TEXTS.casual['zh-CN']);
  });

  it('post-processes raw text and cleans up through the native call', async () => {
    expect(await cleanupServices().postProcessText('扩容二十三台,好', true, 'server')).toBe('扩容23台，好');
    expect(await cleanupServices().postProcessText('扩容二十三台,好', false, 'server')).toBe('扩容二十三台,好');
    fake.answer('cloud_polish', { text: '已整理', elapsed_ms: 42 });
    const result = await cleanupServices().runCustomCleanup!('原文', runOptions({ textContext: { textBefore: 'b' } }), { durationSec: 3 });
    expect(result).toEqual({ llmText: '已整理', llmMs: 42, aiSource: 'custom', aiStatus: 'applied', contextApplied: true, aiProvider: 'ollama', aiModel: 'qwen2.5:7b' });
    expect((fake.calls.find((c) => c.cmd === 'cloud_polish')?.args as { request: { system_prompt: string } }).request.system_prompt).toBe('SP');
  });

  it('keeps a selection when its edit fails, and classifies the server outcome', async () => {
    fake.fail('cloud_polish', 'boom');
    const result = await cleanupServices().runCustomCleanup!('translate', runOptions({ textContext: { selectedText: 'Hello' } }), { durationSec: 3 });
    expect(result).toMatchObject({ llmText: 'Hello', contextApplied: false, aiStatus: 'failed' });
    expect(cleanupServices().classifyServerOutcome({ asrTextEmpty: false, llmMs: 30, disableAi: false })).toEqual({ aiSource: 'server', aiStatus: 'applied', aiProvider: 'server' });
    expect(cleanupServices().classifyServerOutcome({ asrTextEmpty: false, llmMs: 0, disableAi: true })).toMatchObject({ aiSource: 'none', aiStatus: 'skipped' });
  });
});

describe('the decision at stop', () => {
  const ai = (over: Partial<RunStartOptions['aiConfig']> = {}): RunStartOptions['aiConfig'] =>
    ({ workMode: 'server', aiEnabled: true, aiMinDurationSec: 2, serverAiSource: 'managed', ...over });

  it.each([
    ['managed, long enough', ai(), 3, { disableAi: false, allowCall: true, reason: undefined }],
    ['managed, shorter than the minimum', ai(), 1.5, { disableAi: true, allowCall: false, reason: 'duration_below_min' }],
    ['switch off', ai({ aiEnabled: false }), 3, { disableAi: true, allowCall: false, reason: 'ai_off' }],
    ['own model: the server is told not to clean up', ai({ serverAiSource: 'custom' }), 3, { disableAi: true, allowCall: true, reason: undefined }],
    ['local mode, below the minimum', ai({ workMode: 'local' }), 1, { disableAi: true, allowCall: false, reason: 'duration_below_min' }],
  ])('%s', (_name, config, seconds, expected) => {
    expect(cleanupServices().stopPolicy(config, seconds)).toMatchObject(expected);
  });

  it('a run too short for the own model makes no call and is classified with that reason', async () => {
    const config = ai({ serverAiSource: 'custom' });
    const short = cleanupServices().stopPolicy(config, 1.5);
    const result = await cleanupServices().runCustomCleanup!('原文', runOptions({ aiConfig: config }), { stopPolicy: short, durationSec: 1.5 });
    expect(result).toMatchObject({ llmText: '原文', aiSource: 'none', aiStatus: 'skipped' });
    expect(fake.calls.some((c) => c.cmd === 'cloud_polish')).toBe(false);
    // Without a stop decision the length the server reported is used.
    const fallback = await cleanupServices().runCustomCleanup!('原文', runOptions({ operationId: 'op-2', aiConfig: config }), { durationSec: 1 });
    expect(fallback).toMatchObject({ aiStatus: 'skipped' });
    expect(getRuntimeEvents().find((e) => e.message === 'ai.outcome')?.detail).toMatchObject({ reason: 'duration_below_min' });
  });

  it('a stale run drops the answer of its own model', async () => {
    fake.answer('cloud_polish', { text: '已整理', elapsed_ms: 5 });
    const result = await cleanupServices().runCustomCleanup!('原文', runOptions(), { durationSec: 3, isCurrent: () => false });
    expect(result).toEqual({ llmText: '原文' });
  });

  it('the server outcome carries the reason decided at stop', () => {
    const short = cleanupServices().stopPolicy(ai(), 1);
    expect(cleanupServices().classifyServerOutcome({ asrTextEmpty: false, llmMs: 0, disableAi: true, stopPolicy: short }))
      .toEqual({ aiSource: 'none', aiStatus: 'skipped' });
    const long = cleanupServices().stopPolicy(ai(), 5);
    expect(cleanupServices().classifyServerOutcome({ asrTextEmpty: false, llmMs: 0, disableAi: false, stopPolicy: long }))
      .toEqual({ aiSource: 'server', aiStatus: 'unavailable', aiProvider: 'server' });
  });
});

describe('switching presets by key', () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

  it('switches to a preset created after the last refresh, and warns for an unknown id', async () => {
    store.promptPresets = [{ id: 'mine', name: 'Mine', systemPrompt: 'my prompt' }];
    await settle();
    fake.fire('switch-preset', { presetId: 'mine' });
    await settle();
    expect([store.activePresetId, toasts, ActivePresetIndicator.get()]).toEqual(['mine', ['Mine'], { id: 'mine', name: 'Mine' }]);
    expect(cleanupServices().resolvePrompt({ appContext: null, textContext: null })?.systemPrompt).toMatch(/^my prompt\n\n用户术语表/);
    fake.fire('switch-preset', { presetId: 'nope' });
    fake.fire('switch-preset', { presetId: '' });
    await settle();
    expect(store.activePresetId).toBe('mine');
    // The switch's info line is not one the debug log keeps in memory; the warning is.
    expect(getRuntimeEvents().map((e) => [e.level, e.message])).toEqual([
      ['warn', 'Failed to switch cleanup preset: preset not found'],
    ]);
  });

  it('puts clean-up and the title bar back on the stored preset when the key\'s choice is refused', async () => {
    store.promptPresets = [{ id: 'mine', name: 'Mine', systemPrompt: 'my prompt' }];
    await settle();
    const before = ActivePresetIndicator.get();
    fake.handle('store_set', () => {
      throw 'database or disk is full';
    });
    fake.fire('switch-preset', { presetId: 'mine' });
    await settle();
    expect(store.activePresetId ?? 'intent').toBe('intent');
    expect(ActivePresetIndicator.get()).toEqual(before);
    expect(cleanupServices().resolvePrompt({ appContext: null, textContext: null })?.systemPrompt).not.toMatch(/^my prompt/);
    expect(getRuntimeEvents().map((e) => [e.level, e.message])).toContainEqual(['error', 'Cleanup preset switch failed']);
  });
});
