import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import { cleanupServices } from '../recorder/cleanupSeam';
import type { RunStartOptions } from '../recorder/types';
import { BUILTIN_PROMPT_TEXTS } from './builtinPromptTexts';
import { resetCleanupOutcomeLog } from './policy';
import { clearRuntimeEvents, getRuntimeEvents } from '../debug/debugLog';
import { ActivePresetIndicator } from './presets';
import { installCleanupServices, refreshCleanupRuntime } from './recorderServices';
import { CONTEXT_AWARE_BLOCK, SELECTION_EDIT_PROMPT } from './textContext';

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
  await installCleanupServices({ showPresetSwitched: (name) => toasts.push(name) });
});

afterEach(() => uninstallFakeBridge());

const runOptions = (over: Partial<RunStartOptions> = {}): RunStartOptions => ({
  runId: 1, operationId: 'op-1', aiConfig: { workMode: 'server', aiEnabled: true, aiMinDurationSec: 0, serverAiSource: 'custom' },
  systemPrompt: 'SP', disableAi: false, aiMinDurationSec: 0, clientMeta: null, appContext: null, textContext: null, streamingDisplay: false,
  ...over,
});

describe('the recorder seam', () => {
  it('resolves the prompt from the stored rules, hotwords and text context', () => {
    const caret = cleanupServices().resolveSystemPrompt({ appContext: { processName: 'Code.exe', textContext: { textBefore: 'x' } } });
    expect(caret?.startsWith(BUILTIN_PROMPT_TEXTS.faithful['zh-CN'])).toBe(true);
    expect(caret).toContain('ChatGPT、GPT、OpenAI');
    expect(caret?.endsWith(CONTEXT_AWARE_BLOCK)).toBe(true);
    expect(cleanupServices().resolveSystemPrompt({ appContext: { processName: 'Code.exe', textContext: { selectedText: 'sel' } } })).toBe(SELECTION_EDIT_PROMPT);
  });

  it('follows a settings change after a refresh', async () => {
    store.activePresetId = 'casual';
    store.appPromptRules = [];
    store.injectHotwordsToPrompt = false;
    expect(cleanupServices().resolveSystemPrompt({ appContext: null })).not.toBe(BUILTIN_PROMPT_TEXTS.casual['zh-CN']);
    await refreshCleanupRuntime();
    expect(cleanupServices().resolveSystemPrompt({ appContext: null })).toBe(BUILTIN_PROMPT_TEXTS.casual['zh-CN']);
  });

  it('post-processes raw text and cleans up through the native call', async () => {
    expect(await cleanupServices().postProcessText('扩容二十三台,好', true, 'server')).toBe('扩容23台，好');
    expect(await cleanupServices().postProcessText('扩容二十三台,好', false, 'server')).toBe('扩容二十三台,好');
    fake.answer('cloud_polish', { text: '已整理', elapsed_ms: 42 });
    const result = await cleanupServices().runCustomCleanup!('原文', runOptions({ textContext: { textBefore: 'b' } }));
    expect(result).toEqual({ llmText: '已整理', llmMs: 42, aiSource: 'custom', aiStatus: 'applied', contextApplied: true, aiProvider: 'ollama', aiModel: 'qwen2.5:7b' });
    expect((fake.calls.find((c) => c.cmd === 'cloud_polish')?.args as { request: { system_prompt: string } }).request.system_prompt).toBe('SP');
  });

  it('keeps a selection when its edit fails, and classifies the server outcome', async () => {
    fake.fail('cloud_polish', 'boom');
    const result = await cleanupServices().runCustomCleanup!('translate', runOptions({ textContext: { selectedText: 'Hello' } }));
    expect(result).toMatchObject({ llmText: 'Hello', contextApplied: false, aiStatus: 'failed' });
    expect(cleanupServices().classifyServerOutcome({ asrTextEmpty: false, llmMs: 30, disableAi: false })).toEqual({ aiSource: 'server', aiStatus: 'applied', aiProvider: 'server' });
    expect(cleanupServices().classifyServerOutcome({ asrTextEmpty: false, llmMs: 0, disableAi: true })).toMatchObject({ aiSource: 'none', aiStatus: 'skipped' });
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
    expect(cleanupServices().resolveSystemPrompt({ appContext: null })).toMatch(/^my prompt\n\n用户术语表/);
    fake.fire('switch-preset', { presetId: 'nope' });
    fake.fire('switch-preset', { presetId: '' });
    await settle();
    expect(store.activePresetId).toBe('mine');
    // The switch's info line is not one the debug log keeps in memory; the warning is.
    expect(getRuntimeEvents().map((e) => [e.level, e.message])).toEqual([
      ['warn', 'Failed to switch cleanup preset: preset not found'],
    ]);
  });
});
