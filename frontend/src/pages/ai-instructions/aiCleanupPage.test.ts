import { afterEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge } from '../../bridge/fake';
import type { AppPromptRule } from '../../cleanup/appRules';
import { deletePresetAction, reconcileRuleDrafts, detectedApp, minDurationFromInput, splitProcessNames, switchBuiltinPromptLanguage } from './aiCleanupPage';
import { BUILTIN_PROMPT_TEXTS } from '../../cleanup/builtinPromptTexts';
import { getCleanupRuntime } from '../../recorder/recorderServices';
import { installMemoryStore } from '../../cleanup/memoryStore';

afterEach(() => uninstallFakeBridge());

describe('AI clean-up page rules', () => {
  it.each([
    ['12.6', 13],
    ['400', 300],
    ['', 0],
    ['  ', 0],
    ['abc', 0],
    ['-5', 0],
    ['2', 2],
  ])('minimum length %j stores %s', (text, stored) => {
    expect(minDurationFromInput(text)).toBe(stored);
  });

  it('splits process names at commas of both widths and white space', () => {
    expect(splitProcessNames(' a.exe, b.exe，c.exe  d.exe\na.exe ')).toEqual(['a.exe', 'b.exe', 'c.exe', 'd.exe']);
  });

  it.each([
    [{ processName: ' Vokra.EXE ', windowTitle: 'Vokra' }, { kind: 'self' }],
    [{ processName: 'com.vokra.app' }, { kind: 'self' }],
    [{ processName: ' ' }, { kind: 'missing' }],
    [null, { kind: 'missing' }],
    [{ processName: 'Code.exe', windowTitle: ' main.ts ' }, { kind: 'found', processName: 'Code.exe', windowTitle: 'main.ts' }],
  ])('detection of %j', (context, outcome) => {
    expect(detectedApp(context)).toEqual(outcome);
  });

  it('deletes the active preset with its key combination and makes intent active', async () => {
    const { fake, store } = installMemoryStore({
      promptPresets: [{ id: 'c1', name: 'C1', systemPrompt: 'p' }],
      activePresetId: 'c1',
      presetShortcuts: { c1: 'Alt+1', intent: 'Alt+2' },
    });
    fake.answer('shortcuts_changed', null);
    expect(await deletePresetAction('c1')).toEqual({ wasActive: true });
    expect([store.promptPresets, store.activePresetId, store.presetShortcuts]).toEqual([[], 'intent', { intent: 'Alt+2' }]);
    expect(fake.calls.filter((c) => c.cmd === 'shortcuts_changed')).toHaveLength(1);
  });

  it('switches the built-in language for the page and the recorder, and rolls back on a failure', async () => {
    const { fake, store } = installMemoryStore({ 'ai.builtinPromptLanguage': 'zh-CN' });
    const presets = await switchBuiltinPromptLanguage('zh-CN', 'en');
    expect(presets[0].systemPrompt).toBe(BUILTIN_PROMPT_TEXTS.intent.en);
    expect([store['ai.builtinPromptLanguage'], getCleanupRuntime().presets[0].systemPrompt]).toEqual(['en', BUILTIN_PROMPT_TEXTS.intent.en]);

    fake.handle('store_get', (args) => {
      if ((args as { key: string }).key === 'promptPresets') throw new Error('disk gone');
      return store[(args as { key: string }).key] ?? null;
    });
    await expect(switchBuiltinPromptLanguage('en', 'zh-CN')).rejects.toThrow('disk gone');
    expect(store['ai.builtinPromptLanguage']).toBe('en');
  });

  it('keeps a rule card’s edits across a list change that only flipped its switch', () => {
    const rule = (over: Partial<AppPromptRule> = {}): AppPromptRule => ({
      id: 'r', appId: 'r', name: 'R', builtin: false, enabled: false, promptAppend: 'a',
      matcher: { processNames: ['r.exe'], windowTitleIncludes: [], windowClasses: [], automationIds: [] }, ...over,
    });
    const draft = rule({ promptAppend: 'edited' });
    expect(reconcileRuleDrafts([rule()], [rule({ enabled: true })], { r: draft }).r).toEqual({ ...draft, enabled: true });
    expect(reconcileRuleDrafts([rule()], [rule({ promptAppend: 'reset' })], { r: draft }).r.promptAppend).toBe('reset');
  });
});
