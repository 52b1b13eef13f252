// Clean-up text work that runs on every dictation: the post-processing
// pipeline on a long mixed text, and prompt assembly with many rules and
// hotwords. Run with bench/cleanup/run.sh.

import { bench, describe } from 'vitest';
import { BUILTIN_APP_RULES, type AppPromptRule } from '../../frontend/src/cleanup/appRules';
import { restoreHotwordSpelling } from '../../frontend/src/cleanup/hotwordSpelling';
import { postProcessWith, TEXT_POST_PROCESS_DEFAULTS } from '../../frontend/src/cleanup/postProcess';
import { builtinPresetsFor } from '../../frontend/src/cleanup/presets';
import { resolvePrompt } from '../../frontend/src/cleanup/prompt';
import { builtinTextReplacements } from '../../frontend/src/cleanup/replacements';

const PIECES = [
  '我觉得这个方案需要调整一下,因为成本太高了。',
  '首先我们要看一下预算的问题,然后再考虑人员。',
  '下午两点半开会,大概需要扩容二十三台机器,端口号是三三零六。',
  'We should ship GPT五点四 support with the new pump and Cloud Code integration! ',
  '增长了百分之十五左右,三分之一的用户在用 openai 的接口。',
  '嗯，所以这个版本从三点一升级到三点二的时候出现了问题。',
];
let mixed = '';
for (let i = 0; mixed.length < 5000; i++) mixed += PIECES[i % PIECES.length];
mixed = mixed.slice(0, 5000);

const settings = { ...TEXT_POST_PROCESS_DEFAULTS, stripTrailingPunctuation: true, punctuationToSpace: true };
const replacements = builtinTextReplacements();
const hotwords = Array.from({ length: 1000 }, (_, i) => (i % 3 === 0 ? `Term${i}` : `词${i}`));

const rules: AppPromptRule[] = Array.from({ length: 50 }, (_, i) => ({
  ...structuredClone(BUILTIN_APP_RULES[i % BUILTIN_APP_RULES.length]),
  id: `rule_${i}`,
  enabled: true,
  matcher: { processNames: [`app${i}.exe`], windowTitleIncludes: [`title${i}`], windowClasses: [], automationIds: [] },
}));
const stats = { totalWords: 5000, totalSessions: 100, domainWords: { 'Code.exe': 3000, 'chrome.exe': 2000 }, appUsageCount: {} };
const presets = builtinPresetsFor('zh-CN');
// The small mode (VOKRA_BENCH_SMALL=1) runs each case once: it proves they run.
const small = !['', '0', undefined].includes(process.env.VOKRA_BENCH_SMALL);
const runs = small ? { time: 0, iterations: 1, warmupTime: 0, warmupIterations: 0 } : {};

describe('clean-up text work', () => {
  bench('postProcessText steps, 5,000 mixed characters', () => {
    postProcessWith(mixed, settings, replacements, true);
  }, runs);
  bench('restoreHotwordSpelling, 5,000 characters, 1,000 hotwords', () => {
    restoreHotwordSpelling(mixed, hotwords);
  }, runs);
  bench('resolvePrompt, 50 rules (last one matches), 1,000 hotwords', () => {
    resolvePrompt({
      appContext: { processName: 'app49.exe' },
      presets,
      activePresetId: 'intent',
      appRules: rules,
      userStats: stats,
      hotwords,
      injectHotwords: true,
    });
  }, runs);
});
