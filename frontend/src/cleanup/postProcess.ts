// The fixed pipeline that runs after recognition (and the optional
// clean-up) and before the text is stored and inserted. A language model
// already formats what it cleans up, so on cleaned-up text only the user's
// replacement rules run.

import { getSetting, setSetting } from '../bridge';
import { normalizeChineseNumbers } from './chineseNumbers';
import { applyTextReplacements, normalizeTextReplacements, type TextReplacement } from './replacements';
import { punctuationToSpaces, segmentParagraphs, stripParagraphEndPunctuation, toFullWidthPunctuation } from './textSteps';

export interface TextPostProcessSettings {
  autoSegment: boolean;
  normalizeNumbers: boolean;
  stripTrailingPunctuation: boolean;
  punctuationToSpace: boolean;
}

export const TEXT_POST_PROCESS_DEFAULTS: Readonly<TextPostProcessSettings> = Object.freeze({
  autoSegment: true,
  normalizeNumbers: true,
  stripTrailingPunctuation: false,
  punctuationToSpace: false,
});

/** Whether each optional step also runs on language-model text. */
export const STEPS_FOR_CLEANED_TEXT: Readonly<Record<keyof TextPostProcessSettings, boolean>> = Object.freeze({
  autoSegment: false,
  normalizeNumbers: false,
  stripTrailingPunctuation: false,
  punctuationToSpace: false,
});

/** A stored object laid over the defaults field by field; fields of the wrong kind keep the default. */
export function normalizeTextPostProcess(stored: unknown): TextPostProcessSettings {
  const settings = { ...TEXT_POST_PROCESS_DEFAULTS };
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return settings;
  for (const key of Object.keys(settings) as Array<keyof TextPostProcessSettings>) {
    const value = (stored as Record<string, unknown>)[key];
    if (typeof value === 'boolean') settings[key] = value;
  }
  return settings;
}

export async function loadTextPostProcessSettings(): Promise<TextPostProcessSettings> {
  return normalizeTextPostProcess(await getSetting<unknown>('textPostProcess', TEXT_POST_PROCESS_DEFAULTS));
}

export async function saveTextPostProcessSettings(settings: TextPostProcessSettings): Promise<void> {
  await setSetting('textPostProcess', normalizeTextPostProcess(settings));
}

export async function loadTextReplacements(): Promise<TextReplacement[]> {
  return normalizeTextReplacements(await getSetting<unknown>('textReplacements', []));
}

export async function saveTextReplacements(rules: readonly TextReplacement[]): Promise<void> {
  // An id stored twice would shadow the second rule on the next read.
  const seen = new Set<string>();
  const unique = rules.filter((rule) => !seen.has(rule.id) && (seen.add(rule.id), true));
  await setSetting('textReplacements', unique);
}

/** The pure pipeline, given the settings; `postProcessText` reads them first. */
export function postProcessWith(
  text: string,
  settings: TextPostProcessSettings,
  replacements: readonly TextReplacement[],
  rawAsr = true,
): string {
  if (text === '') return text;
  const runs = (step: keyof TextPostProcessSettings) => settings[step] && (rawAsr || STEPS_FOR_CLEANED_TEXT[step]);
  let out = text;
  if (rawAsr) out = toFullWidthPunctuation(out);
  if (runs('autoSegment')) out = segmentParagraphs(out);
  if (runs('normalizeNumbers')) out = normalizeChineseNumbers(out);
  out = applyTextReplacements(out, replacements);
  if (runs('stripTrailingPunctuation')) out = stripParagraphEndPunctuation(out);
  if (runs('punctuationToSpace')) out = punctuationToSpaces(out);
  return out;
}

/** Reads the settings at every call, so a change on the page applies to the next dictation. A failed read throws. */
export async function postProcessText(text: string, options: { rawAsr?: boolean } = {}): Promise<string> {
  if (text === '') return text;
  const [settings, replacements] = await Promise.all([loadTextPostProcessSettings(), loadTextReplacements()]);
  return postProcessWith(text, settings, replacements, options.rawAsr ?? true);
}
