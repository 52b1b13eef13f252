import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import { BUILTIN_PROMPT_TEXTS } from './builtinPromptTexts';
import {
  ActivePresetIndicator,
  builtinPresetsFor,
  deletePromptPreset,
  getActivePreset,
  listPromptPresets,
  movePromptPreset,
  promptTextHash,
  savePromptPreset,
  setPresetShortcut,
} from './presets';

let store: Record<string, unknown>;
let fake: FakeBridge;

beforeEach(() => {
  ({ fake, store } = installMemoryStore());
  fake.handle('store_set', (args) => {
    const { key, value } = args as { key: string; value: unknown };
    // Like the native store: rows keyed by id, a repeated id fails half-way.
    if (key === 'promptPresets') {
      const ids = new Set<string>();
      const written: unknown[] = [];
      for (const item of value as Array<{ id: string }>) {
        if (ids.has(item.id)) {
          store[key] = written;
          throw 'UNIQUE constraint failed: prompt_presets.id';
        }
        ids.add(item.id);
        written.push(structuredClone(item));
      }
      store[key] = written;
      return null;
    }
    store[key] = structuredClone(value);
    return null;
  });
  fake.answer('shortcuts_changed', null);
});

afterEach(() => uninstallFakeBridge());

const zh = (id: string) => BUILTIN_PROMPT_TEXTS[id]['zh-CN'];
const en = (id: string) => BUILTIN_PROMPT_TEXTS[id].en;

describe('built-in texts', () => {
  it.each([
    // [id, language, lines, first line, last line]
    ['intent', 'zh-CN', 35, '你是语音文本精炼助手。输入是 ASR 语音识别的原始转写，你的任务是将其清洗为逻辑清晰、准确且简洁的干净文本。', '只输出精炼后的文本。'],
    ['intent', 'en', 17, 'You are a speech-to-text cleanup assistant. The input is a raw ASR transcript. Return clean, accurate, concise text that is ready to use.', '- Return only the cleaned transcript.'],
    ['faithful', 'zh-CN', 26, '你是语音转文字"忠实校对"助手。输入是 ASR（语音识别）的原始转写，你的任务是修正错误、清理格式并规范专业术语，同时极其严格地保留用户的原始表达和语序。', '只输出校对后的文本。'],
    ['faithful', 'en', 13, "You are a faithful speech-to-text proofreader. Correct the raw ASR transcript while preserving the speaker's wording, sentence order, tone, and level of formality as closely as possible.", '- Return only the corrected transcript.'],
    ['zh2en', 'zh-CN', 31, '你是语音转文字"中翻英忠实校对"助手。输入是中文 ASR（语音识别）的原始转写，你的任务是先在理解层面修正中文识别错误、过滤口语废话，然后将其忠实地翻译为地道、专业的英文。', '只输出翻译和校对后的英文文本。'],
    ['zh2en', 'en', 19, 'You are a Chinese-to-English speech transcript editor. The input is a raw Chinese ASR transcript. First resolve obvious recognition errors and speech noise, then translate it into natural, professional English.', '- Return only the translated and corrected English text.'],
    ['casual', 'zh-CN', 26, '你是语音转文字"口语化整理"助手。输入是 ASR 语音识别的转写（通常已经带标点），它本来就是一个人随口说出来的话——很多时候是在跟 AI 编程助手（Codex、Kiro、Claude Code 等）说话、让它写代码或干活。你的任务是帮他把话顺得更通顺、条理更清楚，同时保留原本的口语味，不要整理成正式书面语。', '只输出整理后的文本。'],
    ['casual', 'en', 13, "You are a conversational speech transcript editor. Make the raw ASR transcript sound clear and natural while keeping the speaker's original meaning and informal voice.", '- Return only the cleaned conversational text.'],
  ] as const)('%s in %s', (id, language, count, first, last) => {
    const lines = BUILTIN_PROMPT_TEXTS[id][language].split('\n');
    expect(lines).toHaveLength(count);
    expect(lines[0]).toBe(first);
    expect(lines[count - 1]).toBe(last);
  });

  it('keeps inner quotes, indents and empty lines as written', () => {
    const intent = zh('intent').split('\n');
    expect(intent[8]).toBe('2. 识别修正：准确识别自我修正语境（如："不对"、"不是"、"应该是"、"改到"），以后续最终表达为准，删除前序错误表述。');
    expect(intent[10].startsWith('   - 严禁任何形式的翻译行为')).toBe(true);
    expect(intent[29]).toBe('  a. 提升 Web 端的加载速度');
    expect(intent[1]).toBe('');
    expect(en('zh2en').split('\n')[10]).toBe('- 三点一四 → 3.14');
    const casualRule = zh('casual').split('\n')[9];
    expect(casualRule.startsWith('4. 纠错：修正明显的识别错误（错别字、同音字）；中英夹杂时，确保英文技术词、工具名、代码标识符的拼写和大小写正确（如 API、')).toBe(true);
    expect(casualRule.endsWith('、GitHub、Tailwind、commit、PR）；口语里的中文数字转阿拉伯数字（三点一 → 3.1、下午两点、周五）。')).toBe(true);
  });

  it('lists the four built-ins first in the chosen language', async () => {
    expect(builtinPresetsFor('en').map((p) => [p.id, p.name, p.systemPrompt === en(p.id)])).toEqual([
      ['intent', 'Intent cleanup', true],
      ['faithful', 'Faithful cleanup', true],
      ['zh2en', 'Chinese to English', true],
      ['casual', 'Conversational cleanup', true],
    ]);
    expect((await listPromptPresets()).map((p) => p.systemPrompt)).toEqual(['intent', 'faithful', 'zh2en', 'casual'].map(zh));
  });
});

describe('promptTextHash', () => {
  it.each([
    ['abc', '7aigaz'],
    ['', (2166136261).toString(36)],
  ])('%j → %s', (text, hash) => expect(promptTextHash(text)).toBe(hash));

  it('hashes UTF-16 code units whole', () => {
    expect(promptTextHash('你')).not.toBe(promptTextHash('`'));
  });
});

describe('overrides', () => {
  it('saves an edit and restores the default by saving it back', async () => {
    const [, faithful] = await listPromptPresets('zh-CN');
    await savePromptPreset({ ...faithful, systemPrompt: 'my text' });
    expect(store.promptPresets).toEqual([
      { id: 'faithful', name: 'Faithful cleanup', systemPrompt: 'my text', builtinPromptLanguage: 'zh-CN', builtinPromptBaseHash: promptTextHash(zh('faithful')) },
    ]);
    const edited = (await listPromptPresets('zh-CN'))[1];
    expect(edited).toMatchObject({ systemPrompt: 'my text', builtinPromptModified: true, builtinPromptUpdateAvailable: false });

    await savePromptPreset({ ...edited, systemPrompt: zh('faithful') });
    expect(store.promptPresets).toEqual([]);
    expect((await listPromptPresets('zh-CN'))[1].builtinPromptModified).toBeUndefined();
  });

  it('marks an override made from an older default as having an update', async () => {
    store.promptPresets = [{ id: 'intent', name: 'Intent cleanup', systemPrompt: 'mine', builtinPromptLanguage: 'zh-CN', builtinPromptBaseHash: 'old' }];
    expect((await listPromptPresets('zh-CN'))[0]).toMatchObject({ systemPrompt: 'mine', builtinPromptUpdateAvailable: true });
  });

  it('drops a stored override equal to its default on the next listing', async () => {
    store.promptPresets = [{ id: 'intent', name: 'Intent cleanup', systemPrompt: zh('intent') }, { id: 'c1', name: 'C', systemPrompt: 'p' }];
    expect((await listPromptPresets('zh-CN')).map((p) => p.id)).toEqual(['intent', 'faithful', 'zh2en', 'casual', 'c1']);
    expect(store.promptPresets).toEqual([{ id: 'c1', name: 'C', systemPrompt: 'p' }]);
  });

  it('keeps a Chinese override while English is shown, and refuses a second one in English', async () => {
    store.promptPresets = [{ id: 'intent', name: 'Intent cleanup', systemPrompt: '我的', builtinPromptLanguage: 'zh-CN' }, { id: 'c1', name: 'C', systemPrompt: 'p' }];
    const english = await listPromptPresets('en');
    expect(english[0].systemPrompt).toBe(en('intent'));
    await expect(savePromptPreset({ ...english[0], systemPrompt: 'mine' })).rejects.toThrow(/other language/);
    // Nothing was written, so the custom preset after the override survives.
    expect(store.promptPresets).toHaveLength(2);
    expect((await listPromptPresets('zh-CN'))[0].systemPrompt).toBe('我的');
  });
});

describe('custom presets', () => {
  it('saves without built-in fields, replaces by id, moves and deletes', async () => {
    store.promptPresets = [{ id: 'faithful', name: 'Faithful cleanup', systemPrompt: 'x', builtinPromptLanguage: 'zh-CN' }];
    for (const id of ['a', 'b', 'c']) {
      await savePromptPreset({ id, name: id.toUpperCase(), systemPrompt: `p${id}`, builtin: true as never, builtinPromptModified: true });
    }
    await savePromptPreset({ id: 'b', name: 'B2', systemPrompt: 'pb2' });
    expect((store.promptPresets as unknown[])[2]).toEqual({ id: 'b', name: 'B2', systemPrompt: 'pb2' });

    await movePromptPreset(2, 0);
    expect((store.promptPresets as Array<{ id: string }>).map((e) => e.id)).toEqual(['faithful', 'c', 'a', 'b']);
    for (const [from, to] of [[1, 1], [-1, 0], [0, 3]]) await movePromptPreset(from, to);
    expect((store.promptPresets as Array<{ id: string }>).map((e) => e.id)).toEqual(['faithful', 'c', 'a', 'b']);

    store.activePresetId = 'a';
    await deletePromptPreset('a');
    await deletePromptPreset('faithful');
    expect((store.promptPresets as Array<{ id: string }>).map((e) => e.id)).toEqual(['faithful', 'c', 'b']);
    expect(store.activePresetId).toBe('intent');
  });

  it('reads junk and repeated ids without throwing and never writes an id twice', async () => {
    store.promptPresets = [
      { id: 'x', name: 'X', systemPrompt: 'one' },
      { id: 'x', name: 'X again', systemPrompt: 'two' },
      { id: 7, systemPrompt: 'p' },
      { id: 'y', name: 'Y' },
      'junk',
      null,
      { id: 'z', name: 42, systemPrompt: 'pz' },
    ];
    expect((await listPromptPresets('zh-CN')).slice(4)).toEqual([
      { id: 'x', name: 'X', systemPrompt: 'one' },
      { id: 'z', name: '', systemPrompt: 'pz' },
    ]);
    await savePromptPreset({ id: 'w', name: 'W', systemPrompt: 'pw' });
    expect((store.promptPresets as Array<{ id: string }>).map((e) => e.id)).toEqual(['x', 'z', 'w']);
    store.promptPresets = 'not a list';
    expect(await listPromptPresets('zh-CN')).toHaveLength(4);
  });

  it('falls back to the first listed preset when the active one is gone', async () => {
    store.activePresetId = 'deleted';
    expect((await getActivePreset()).id).toBe('intent');
    store.activePresetId = '';
    store.promptPresets = [{ id: 'c', name: 'C', systemPrompt: 'p' }];
    expect((await getActivePreset()).id).toBe('intent');
    store.activePresetId = 'c';
    expect((await getActivePreset()).name).toBe('C');
  });
});

describe('preset shortcuts and the indicator', () => {
  it('moves an accelerator off another preset and announces each change', async () => {
    await setPresetShortcut('a', 'Alt+1');
    await setPresetShortcut('b', 'Alt+1');
    expect(store.presetShortcuts).toEqual({ b: 'Alt+1' });
    await setPresetShortcut('b', '');
    expect(store.presetShortcuts).toEqual({});
    expect(fake.calls.filter((c) => c.cmd === 'shortcuts_changed')).toHaveLength(3);
  });

  it('notifies only on a change', async () => {
    const seen: string[] = [];
    const stop = ActivePresetIndicator.subscribe((v) => seen.push(`${v.id}:${v.name}`));
    store.activePresetId = 'faithful';
    await ActivePresetIndicator.refresh();
    await ActivePresetIndicator.refresh();
    ActivePresetIndicator.set('faithful', 'Faithful cleanup');
    ActivePresetIndicator.set('c', 'C');
    stop();
    expect(seen).toEqual(['faithful:Faithful cleanup', 'c:C']);
  });
});
