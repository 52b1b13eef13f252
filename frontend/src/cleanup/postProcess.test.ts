import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import { normalizeChineseNumbers, parseChineseDecimal, parseChineseNumeral } from './chineseNumbers';
import { restoreHotwordSpelling } from './hotwordSpelling';
import { loadTextReplacements, postProcessText, saveTextReplacements } from './postProcess';
import { applyTextReplacements, importReplacementLines, parseReplacementLines } from './replacements';
import { punctuationToSpaces, segmentParagraphs, stripParagraphEndPunctuation, toFullWidthPunctuation } from './textSteps';

let store: Record<string, unknown>;

beforeEach(() => {
  ({ store } = installMemoryStore());
});

afterEach(() => uninstallFakeBridge());

const LONG_WITH_MARKER = '我觉得这个方案需要调整一下，因为成本太高了。首先我们要看一下预算的问题，然后再考虑人员。';

describe('postProcessText', () => {
  it('changes only punctuation right after a Chinese character', async () => {
    expect(await postProcessText('你好,世界!ok,yes')).toBe('你好，世界！ok,yes');
  });

  it('segments a long raw dictation before a marker', async () => {
    expect(LONG_WITH_MARKER.length).toBe(44);
    expect(await postProcessText(LONG_WITH_MARKER)).toBe(
      '我觉得这个方案需要调整一下，因为成本太高了。\n\n首先我们要看一下预算的问题，然后再考虑人员。',
    );
  });

  it('runs only the replacement rules on cleaned-up text', async () => {
    const cleaned = `${LONG_WITH_MARKER.replace('首先', '第一点')}三点一四,Cloud Code`;
    expect(await postProcessText(cleaned, { rawAsr: false })).toBe(cleaned.replace('Cloud Code', 'Claude Code'));
  });

  it('applies the optional steps when switched on', async () => {
    store.textPostProcess = { stripTrailingPunctuation: true, punctuationToSpace: true, autoSegment: false };
    expect(await postProcessText('准确率是九十九点五。\n真的吗？！')).toBe('准确率是99.5\n真的吗');
    store.textPostProcess = { normalizeNumbers: false };
    expect(await postProcessText('扩容二十三台')).toBe('扩容二十三台');
  });

  it('falls back to the defaults on stored junk', async () => {
    for (const junk of [[1], 'yes', 7, { autoSegment: 'no', normalizeNumbers: 0 }]) {
      store.textPostProcess = junk;
      store.textReplacements = { from: 'a', to: 'b' };
      expect(await postProcessText('扩容二十三台,pump')).toBe('扩容23台，Prompt');
    }
  });

  // Each row holds only if its two neighbouring steps run in that order;
  // swapping them gives a different text.
  it.each([
    ['full-width marks before paragraphs', '我觉得这个方案需要调整一下因为成本太高了吗?首先我们要看一下预算的问题然后再考虑人员。', {}, [],
      '我觉得这个方案需要调整一下因为成本太高了吗？\n\n首先我们要看一下预算的问题然后再考虑人员。'],
    ['paragraphs before numerals', '我们今年一共采购了一千二百三十四台机器。首先我们要看一下预算的问题然后再考虑人员。', {}, [],
      '我们今年一共采购了1234台机器。\n\n首先我们要看一下预算的问题然后再考虑人员。'],
    ['numerals before replacements', '两百五', {}, [['250', 'X']], 'X'],
    ['replacements before trailing punctuation', '你好', { stripTrailingPunctuation: true }, [['好', '好。']], '你好'],
    ['trailing punctuation before punctuation to spaces', 'a．-', { stripTrailingPunctuation: true, punctuationToSpace: true }, [], 'a．'],
  ] as const)('%s', async (_, text, settings, rules, want) => {
    store.textPostProcess = settings;
    store.textReplacements = rules.map(([from, to], i) => ({ id: `r${i}`, from, to, enabled: true }));
    expect(await postProcessText(text)).toBe(want);
  });

  it('leaves an empty text alone without reading settings', async () => {
    uninstallFakeBridge();
    expect(await postProcessText('')).toBe('');
  });
});

describe('toFullWidthPunctuation and segmentParagraphs', () => {
  it('converts the five marks after ideographs only', () => {
    expect(toFullWidthPunctuation('好?对;是:行!嗯,a,b? ,')).toBe('好？对；是：行！嗯，a,b? ,');
  });

  it('never segments below 40 units and needs 20 before a marker', () => {
    const short = '今天天气很好我们出去玩吧好不好呀。首先我们要看一下预算的问题然后。';
    expect(short.length).toBeLessThan(40);
    expect(segmentParagraphs(short)).toBe(short);
    const nineteen = `${'字'.repeat(18)}。`;
    const rest = `首先${'啊'.repeat(30)}。`;
    expect(segmentParagraphs(nineteen + rest)).toBe(nineteen + rest);
    expect(segmentParagraphs(`字${nineteen}${rest}`)).toBe(`字${nineteen}\n\n${rest}`);
  });

  it('breaks before filler markers at 60 and anywhere at 250', () => {
    const sixty = `${'字'.repeat(59)}。`;
    expect(segmentParagraphs(`${sixty}嗯，所以就这样。`)).toBe(`${sixty}\n\n嗯，所以就这样。`);
    expect(segmentParagraphs(`${sixty.slice(1)}嗯，所以就这样。`)).toBe(`${sixty.slice(1)}嗯，所以就这样。`);
    const long = `${'字'.repeat(249)}！`;
    expect(segmentParagraphs(`${long}随便。`)).toBe(`${long}\n\n随便。`);
  });
});

describe('Chinese numerals', () => {
  it.each([
    ['两百五', 250],
    ['一百零五', 105],
    ['一万五', 15000],
    ['十五', 15],
    ['二十三', 23],
    ['一亿二千万', 120000000],
    ['三三零六', null],
    ['一四五', null],
    ['', null],
    ['三a', null],
  ])('parseChineseNumeral(%s) = %s', (run, value) => {
    expect(parseChineseNumeral(run)).toBe(value);
  });

  it.each([
    ['三点五', '3.5'],
    ['点五', '0.5'],
    ['十五', '15'],
    ['三点', null],
    ['三点十', null],
  ])('parseChineseDecimal(%s) = %s', (run, value) => {
    expect(parseChineseDecimal(run)).toBe(value);
  });

  it.each([
    ['两百五', '250'],
    ['一百零五', '105'],
    ['一万五', '15000'],
    ['千万别', '千万别'],
    ['十全十美', '十全十美'],
    ['万一下雨', '万一下雨'],
    ['一二三和三三零六', '一二三和三三零六'],
    ['百分之十五', '15%'],
    ['增长百分之三点五', '增长3.5%'],
    ['Q百分之五', 'Q 5%'],
    ['三分之一', '1/3'],
    ['下午两点半', '下午2点半'],
    ['十点二十分', '10点20分'],
    ['三点十五', '3点15'],
    ['三点六十分', '三点60分'],
    ['三点零五分', '3点5分'],
    ['下午三点', '下午3点'],
    ['三点钟', '3点钟'],
    ['三点', '三点'],
    ['第一点', '第一点'],
    ['十二点开会', '12点开会'],
    ['三点一四', '3.14'],
    ['GPT五点四', 'GPT 5.4'],
    ['一点二点三', '1.2.3'],
    ['三点一四五分', '三点一四五分'],
    ['扩容二十三台', '扩容23台'],
    ['十一月', '11月'],
    ['iPhone十五', 'iPhone 15'],
  ])('normalizeChineseNumbers(%s) = %s', (input, output) => {
    expect(normalizeChineseNumbers(input)).toBe(output);
  });
});

describe('replacements', () => {
  it('reads the built-in rows for a missing, empty or non-list setting', async () => {
    for (const stored of [undefined, [], 'x', { a: 1 }]) {
      store.textReplacements = stored;
      expect((await loadTextReplacements()).map((r) => r.id)).toEqual(['builtin_1', 'builtin_2', 'builtin_3', 'builtin_4']);
    }
  });

  it('drops junk items and keeps the first of a repeated id', async () => {
    store.textReplacements = [
      { id: 'a', from: 'x', to: 'y' },
      { id: 'a', from: 'x', to: 'z' },
      { id: 'b', from: 5, to: 'q' },
      { id: 'c', from: 'u', to: { bad: true } },
      null,
      'rule',
      { id: 'd', from: 'v', enabled: false },
    ];
    expect(await loadTextReplacements()).toEqual([
      { id: 'a', from: 'x', to: 'y', enabled: true },
      { id: 'd', from: 'v', to: '', enabled: false },
    ]);
  });

  it('never stores two rules with one id', async () => {
    await saveTextReplacements([
      { id: 'a', from: 'x', to: 'y', enabled: true },
      { id: 'a', from: 'x', to: 'z', enabled: true },
    ]);
    expect(store.textReplacements).toEqual([{ id: 'a', from: 'x', to: 'y', enabled: true }]);
  });

  it.each([
    // [text, rules as [id, from, to, enabled?], expected]
    ['a.b.c', [['u1', '.', '-']], 'a-b-c'],
    ['(x)*', [['u1', '(x)*', 'y']], 'y'],
    ['aaa', [['u1', 'aa', 'b']], 'ba'],
    ['嗯嗯好嗯', [['u1', '嗯', '']], '好'],
    ['ab', [['u1', 'a', 'b'], ['u2', 'bb', 'c']], 'c'],
    ['Ab', [['u1', 'a', 'x']], 'Ab'],
    ['ab', [['u1', 'a', 'x', false]], 'ab'],
    ['pump pumpkin pump_x 开pump', [['builtin_3', 'pump', 'Prompt']], 'Prompt pumpkin pump_x 开Prompt'],
    ['pumpkin', [['u1', 'pump', 'Prompt']], 'Promptkin'],
    ['我的邮箱是', [['builtin_1', '安卓说话', '按住说话']], '我的邮箱是'],
  ] as Array<[string, Array<[string, string, string, boolean?]>, string]>)('applyTextReplacements(%s)', (text, rows, expected) => {
    const rules = rows.map(([id, from, to, enabled]) => ({ id, from, to, enabled: enabled ?? true }));
    expect(applyTextReplacements(text, rules)).toBe(expected);
  });

  it('keeps the sample address rule switched off', async () => {
    expect(await postProcessText('我的邮箱是什么')).toBe('我的邮箱是什么');
  });

  it('imports bulk lines: a known from is updated, a new one appended', () => {
    const rules = [{ id: 'a', from: 'x', to: 'y', enabled: false }, { id: 'b', from: 'p', to: 'q', enabled: true }];
    const result = importReplacementLines(rules, 'x => z\np => q\nnew -> one', 0);
    expect([result.added, result.updated, result.parsed]).toEqual([1, 1, 3]);
    expect(result.rules.map((r) => [r.from, r.to, r.enabled])).toEqual([['x', 'z', false], ['p', 'q', true], ['new', 'one', true]]);
    expect(rules[0].to).toBe('y');
  });

  it('parses bulk lines at the earliest separator', () => {
    expect(parseReplacementLines('g->h,i\r\n  \na=>b\nx\ty->z\nsolo\n，empty\nc，d,e\n')).toEqual([
      { from: 'g', to: 'h,i' },
      { from: 'a', to: 'b' },
      { from: 'x', to: 'y->z' },
      { from: 'solo', to: '' },
      { from: 'c', to: 'd,e' },
    ]);
  });
});

describe('punctuation passes', () => {
  it.each([
    ['版本3. 完成.A.B', '版本3. 完成 A B'],
    ['准确率是99.5%。', '准确率是99.5%'],
    ['a/b (c)  d\n  ，e', 'a/b c d\ne'],
    ['x@y.com', 'x y com'],
  ])('punctuationToSpaces(%s)', (input, output) => {
    expect(punctuationToSpaces(input)).toBe(output);
  });

  it('strips the punctuation at the end of every line', () => {
    expect(stripParagraphEndPunctuation('你好，世界。\n真的吗？！\n…… \nok')).toBe('你好，世界\n真的吗\n\nok');
  });
});

describe('restoreHotwordSpelling', () => {
  it.each([
    ['openai and Open AI, open ai', ['OpenAI'], 'OpenAI and OpenAI, open ai'],
    ['gpt4o, gpt 4o, a', ['A', 'GPT4o'], 'GPT4o, gpt 4o, a'],
    ['mygpt4o gpt4o_x', ['GPT4o'], 'mygpt4o gpt4o_x'],
    ['gpt4o', ['GPT', 'GPT4o'], 'GPT4o'],
    ['c++ 2024', ['c++', '2024', ' '], 'c++ 2024'],
  ])('%s with %j', (text, hotwords, expected) => {
    expect(restoreHotwordSpelling(text, hotwords)).toBe(expected);
  });
});
