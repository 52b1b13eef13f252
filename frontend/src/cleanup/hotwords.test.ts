import { afterEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import { restoreHotwordSpelling } from './hotwordSpelling';
import {
  BUILTIN_HOTWORD_SETS,
  HOTWORD_LIMIT,
  dedupeWords,
  effectiveHotwords,
  effectiveHotwordsFromSettings,
  addHotwordCategory,
  deleteHotword,
  loadHotwordState,
  normalizeHotwordThemes,
  readBuiltinSetWords,
  splitHotwordInput,
} from './hotwords';

const AI = BUILTIN_HOTWORD_SETS[0].words;

describe('hotword lists', () => {
  it('splits input at both commas and line feeds and dedupes', () => {
    expect(splitHotwordInput(' a,b，c\n a \n\n,,d')).toEqual(['a', 'b', 'c', 'd']);
    expect(dedupeWords(['x', 3, ' x', null, 'y'])).toEqual(['x', 'y']);
  });

  it.each([
    ['nothing stored', undefined, undefined, {}],
    ['only extras', undefined, { ai: ['Foo', 'GPT', 'Foo'] }, { ai: [...AI, 'Foo'] }],
    ['kept words minus a deleted one', { ai: AI.filter((w) => w !== 'GPT').concat('Foo') }, { ai: ['Foo'] }, { ai: [...AI.filter((w) => w !== 'GPT'), 'Foo'] }],
    ['junk', { ai: 'x' }, 'y', {}],
  ])('readBuiltinSetWords: %s', (_, words, extra, expected) => {
    expect(readBuiltinSetWords(words, extra)).toEqual(expected);
  });

  it('puts the built-in set first, keeps category order and cuts at 1,000', () => {
    const many = Array.from({ length: 1200 }, (_, i) => `w${i}`);
    const list = effectiveHotwords({ ai: ['GPT', 'Claude'] }, { ai: true }, [
      { id: 'a', name: 'A', words: ['Claude', 'x'] },
      { id: 'off', name: 'Off', words: ['hidden'] },
      { id: 'b', name: 'B', words: many },
    ], { a: true, b: true });
    expect(list).toHaveLength(HOTWORD_LIMIT);
    expect(list.slice(0, 4)).toEqual(['GPT', 'Claude', 'x', 'w0']);
    expect(list.at(-1)).toBe('w996');
    expect(list).not.toContain('hidden');
  });

  it('repairs stored categories and leaves the AI set out until its switch is stored', () => {
    const { themes, repaired } = normalizeHotwordThemes([
      { id: 't1', name: ' Work ', words: ['a', 'a', ' b '] },
      { id: 't1', name: 'Dup', words: [] },
      { name: '  ' },
      'junk',
    ], 0);
    expect(repaired).toBe(true);
    expect(themes[0]).toEqual({ id: 't1', name: 'Work', words: ['a', 'b'] });
    expect(themes[1].id).toMatch(/^custom_0_[0-9a-z]{4}$/);
    expect(effectiveHotwordsFromSettings({ customHotwordThemes: themes, customThemeActive: { t1: true } })).toEqual(['a', 'b']);
    expect(effectiveHotwordsFromSettings({ builtinSetActive: { ai: true } })).toEqual([...AI]);
  });

  it('feeds spelling restore with the effective list', () => {
    const words = effectiveHotwordsFromSettings({ builtinSetActive: { ai: true } });
    expect(restoreHotwordSpelling('open ai and openai use chatgpt', words)).toBe('open ai and OpenAI use ChatGPT');
  });
});

describe('opening the hotwords page', () => {
  afterEach(() => uninstallFakeBridge());

  it('switches the AI set on for a fresh installation and stores it, so recordings send it', async () => {
    const { store } = installMemoryStore();
    const state = await loadHotwordState(0);
    expect(state.effective).toEqual([...AI]);
    expect([store.builtinSetActive, store.builtinSetWords, store.customHotwordThemes]).toEqual([{ ai: true }, { ai: [...AI] }, []]);
    expect(effectiveHotwordsFromSettings(store)).toEqual([...AI]);
  });

  it('moves the words of an earlier version into one switched-off category, once', async () => {
    const { store } = installMemoryStore({ manualHotwords: ['GPT', 'Kubernetes', ' Kubernetes', 'Vokra', 'Rust'], builtinSetActive: { ai: false } });
    const state = await loadHotwordState(0);
    expect(state.themes).toEqual([{ id: expect.stringMatching(/^theme_0_/), name: '我的热词', words: ['Kubernetes', 'Rust'] }]);
    expect([state.themeActive[state.themes[0].id], state.effective]).toEqual([false, []]);
    expect(store.manualHotwords).toEqual([]);
    expect(store.customHotwordThemes).toEqual(state.themes);
    expect((await loadHotwordState(1)).themes).toEqual(state.themes);
  });
});

describe('hotword page operations', () => {
  const state = {
    setWords: { ai: ['GPT', 'Claude'] },
    setActive: { ai: true },
    themes: [{ id: 't1', name: 'Work', words: ['GPT', 'Rust'] }],
    themeActive: { t1: true },
    effective: ['GPT', 'Claude', 'Rust'],
  };

  it('refuses a category name already used, ignoring case, and puts a new one first, on', () => {
    expect(addHotwordCategory(state, ' work ')).toBe(state);
    expect(addHotwordCategory(state, '  ')).toBe(state);
    const next = addHotwordCategory(state, 'Home', 0);
    expect([next.themes[0].name, next.themeActive[next.themes[0].id], next.themes.length]).toEqual(['Home', true, 2]);
  });

  it('deletes a word from every set and category', () => {
    const next = deleteHotword(state, 'GPT');
    expect([next.setWords.ai, next.themes[0].words, next.effective]).toEqual([['Claude'], ['Rust'], ['Claude', 'Rust']]);
  });
});
