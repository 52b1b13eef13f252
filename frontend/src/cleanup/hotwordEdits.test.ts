import { afterEach, describe, expect, it, vi } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import {
  addWordsToBuiltinSet,
  addWordsToCategory,
  builtinSetChanged,
  deleteCategory,
  exportHotwords,
  moveCategory,
  resetBuiltinSet,
  storeHotwordChanges,
  switchCategory,
} from './hotwordEdits';
import { BUILTIN_HOTWORD_SETS, deleteHotword, type HotwordState } from './hotwords';
import { installMemoryStore } from './memoryStore';

const AI = [...BUILTIN_HOTWORD_SETS[0].words];

const state = (): HotwordState => ({
  setWords: { ai: [...AI] },
  setActive: { ai: true },
  themes: [
    { id: 'a', name: 'A', words: ['GPT'] },
    { id: 'b', name: 'B', words: ['beta'] },
  ],
  themeActive: { a: true, b: false },
  effective: [...AI],
});

afterEach(() => {
  uninstallFakeBridge();
  vi.unstubAllGlobals();
});

describe('hotword page edits', () => {
  it('adds only words the category lacks, comparing exactly', () => {
    const next = addWordsToCategory(state(), 'a', 'GPT, gpt，新词');
    expect(next.themes[0].words).toEqual(['GPT', 'gpt', '新词']);
    expect(next.effective.slice(-2)).toEqual(['gpt', '新词']);
  });

  it('a deleted built-in word makes the set resettable; the reset drops the extras too', () => {
    let s = addWordsToBuiltinSet(state(), 'ai', 'Mine');
    s = deleteHotword(s, 'Codex');
    expect(s.setWords.ai).not.toContain('Codex');
    expect(builtinSetChanged(s, 'ai')).toBe(true);
    s = resetBuiltinSet(s, 'ai');
    expect([s.setWords.ai, builtinSetChanged(s, 'ai')]).toEqual([AI, false]);
  });

  it('moves within the list only, and deletes a category with its switch', () => {
    expect(moveCategory(state(), 0, 1).themes.map((t) => t.id)).toEqual(['b', 'a']);
    for (const [from, to] of [[0, 2], [-1, 0], [1, 1]]) expect(moveCategory(state(), from, to).themes.map((t) => t.id)).toEqual(['a', 'b']);
    const gone = deleteCategory(state(), 'a');
    expect([gone.themes.map((t) => t.id), gone.themeActive, gone.effective.includes('GPT')]).toEqual([['b'], { b: false }, true]);
    expect(switchCategory(state(), 'b', true).effective.at(-1)).toBe('beta');
  });

  it('stores only what an edit touched, with the set’s own words kept apart', async () => {
    const { fake, store } = installMemoryStore();
    const before = state();
    await storeHotwordChanges(before, addWordsToBuiltinSet(before, 'ai', 'Mine'));
    expect(fake.callsOf('store_set').map((a) => (a as { key: string }).key)).toEqual(['builtinSetWords', 'builtinSetExtraWords']);
    expect(store.builtinSetExtraWords).toEqual({ ai: ['Mine'] });
    await storeHotwordChanges(before, switchCategory(before, 'b', true));
    expect(store.customThemeActive).toEqual({ a: true, b: true });
    expect(store.customHotwordThemes).toBeUndefined();
  });
});

describe('hotword export', () => {
  const at = new Date('2025-05-03T06:25:01.123Z');

  it('writes every stored hotword setting and the server’s list as indented JSON, its dialog filter named in the page’s language', async () => {
    const { fake } = installMemoryStore({ customHotwordThemes: [{ id: 'a', name: 'A', words: ['x'] }], manualHotwords: [] });
    fake.handle('shell:dialog.save', (args) => `/home/u/${(args as { defaultPath: string }).defaultPath}`);
    fake.handle('save_text_export', (args) => (args as { payload: { defaultPath: string } }).payload.defaultPath);
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify(['Server', 'Words']), { status: 200 })));
    const saved = await exportHotwords(at);
    expect(saved).toEqual({ canceled: false, filePath: '/home/u/vokra-hotwords-2025-05-03T06-25-01-123Z.json' });
    expect((fake.callsOf('shell:dialog.save')[0] as { filters: unknown }).filters).toEqual([{ name: 'JSON 文件', extensions: ['json'] }]);
    const payload = (fake.callsOf('save_text_export')[0] as { payload: { content: string; filters: unknown } }).payload;
    expect(payload.filters).toEqual([{ name: 'JSON 文件', extensions: ['json'] }]);
    expect(payload.content).toContain('\n  "activeWords": [\n    "Server",');
    expect(JSON.parse(payload.content)).toMatchObject({
      exportedAt: '2025-05-03T06:25:01.123Z',
      activeWords: ['Server', 'Words'],
      customThemes: [{ id: 'a', name: 'A', words: ['x'] }],
      manualHotwords: [],
      builtinSetActive: null,
    });
  });

  it('exports with an empty server list when the server is unreachable; a cancelled dialog writes nothing', async () => {
    const { fake } = installMemoryStore();
    fake.answer('shell:dialog.save', '/home/u/h.json');
    fake.handle('save_text_export', (args) => (args as { payload: { defaultPath: string } }).payload.defaultPath);
    vi.stubGlobal('fetch', vi.fn(async () => new Response('nope', { status: 502 })));
    await exportHotwords(at);
    const payload = (fake.callsOf('save_text_export')[0] as { payload: { content: string } }).payload;
    expect(JSON.parse(payload.content).activeWords).toEqual([]);

    fake.answer('shell:dialog.save', null);
    expect(await exportHotwords(at)).toEqual({ canceled: true, filePath: '' });
    expect(fake.callsOf('save_text_export')).toHaveLength(1);
  });
});
