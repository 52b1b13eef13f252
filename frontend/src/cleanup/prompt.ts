// The system prompt of one dictation: the base preset (the matched
// application rule's, else the active one), the rule's added instruction,
// the user-profile sentence and the hotword glossary, in that order.

import { translate } from '../i18n';
import { firstMatchingRule, topUserScenes, userProfileSnippet, type AppContextLike, type AppPromptRule, type UserStats } from './appRules';
import { dedupeWords } from './hotwords';
import { builtinPresetsFor, type PromptPreset } from './presets';

export interface PromptResolution {
  appId?: string;
  appName?: string;
  preset: PromptPreset;
  matchedRule?: AppPromptRule;
  systemPrompt: string;
  summary: string;
}

export interface ResolvePromptInput {
  appContext: AppContextLike | null | undefined;
  presets: readonly PromptPreset[];
  activePresetId: string;
  appRules: readonly AppPromptRule[];
  userStats: UserStats;
  hotwords: readonly string[];
  injectHotwords: boolean;
}

const GLOSSARY_HEADING =
  '用户术语表：以下是用户常用的专有名词/术语，整理时若遇到读音相近或明显误识的词，请优先纠正为下列正确写法（保持其大小写），并原样保留：';

export function buildHotwordGlossary(words: readonly string[]): string | undefined {
  const kept = dedupeWords(words);
  return kept.length === 0 ? undefined : `${GLOSSARY_HEADING}\n${kept.join('、')}`;
}

function findPreset(presets: readonly PromptPreset[], id: string | undefined): PromptPreset | undefined {
  if (!id) return undefined;
  return presets.find((p) => p.id === id) ?? builtinPresetsFor('zh-CN').find((p) => p.id === id);
}

export function resolvePrompt(input: ResolvePromptInput): PromptResolution {
  const rule = firstMatchingRule(input.appRules, input.appContext);
  // A rule naming a deleted preset falls back to the active one.
  const preset =
    findPreset(input.presets, rule?.presetId) ??
    findPreset(input.presets, input.activePresetId) ??
    input.presets[0] ??
    builtinPresetsFor('zh-CN')[0];

  const blocks = [preset.systemPrompt.trim()];
  const summary = [`Base preset id: ${preset.id}`, rule ? `App rule id: ${rule.id}` : 'App rule: no match'];
  const append = rule?.promptAppend.trim() ?? '';
  if (append !== '') blocks.push(`应用场景补充：\n${append}`);
  const snippet = userProfileSnippet(input.userStats);
  if (snippet !== '') {
    blocks.push(`用户画像补充：\n${snippet}`);
    const [top] = topUserScenes(input.userStats, 1);
    if (top) summary.push(`User profile: ${translate(top.label)}`);
  }
  const glossary = input.injectHotwords ? buildHotwordGlossary(input.hotwords) : undefined;
  if (glossary) {
    blocks.push(glossary);
    summary.push('Hotwords injected: yes');
  }
  const resolution: PromptResolution = {
    preset,
    systemPrompt: blocks.join('\n\n'),
    summary: summary.filter((item) => item !== '').join(' | '),
  };
  if (rule) {
    resolution.matchedRule = rule;
    resolution.appId = rule.appId;
    resolution.appName = rule.name;
  }
  return resolution;
}
