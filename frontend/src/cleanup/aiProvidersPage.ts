// Rules behind the AI providers page that hold no view state: a card's
// status badge, the texts of a test result, the editor's starting values
// and provider change, "Test all" and deleting a card.

import { translate, getLanguage } from '../i18n';
import type { AiProfileState, AiTestResult } from './profiles';
import { CHECK_FRESH_MS, formatLatency, isAiProfileComplete, latencyGrade, providerEntry, recommendedAiProvider, type AiProfile } from './providers';

export type BadgeColor = 'amber' | 'grey' | 'red' | 'green';

export interface StatusBadge {
  label: string;
  hint: string;
  color: BadgeColor;
  spoken?: string;
}

export const providerLabel = (provider: string) => {
  const entry = providerEntry(provider);
  return entry.labelIsKey ? translate(entry.label) : entry.label;
};

export function relativeTime(at: number, now = Date.now(), language: string = getLanguage()): string {
  const seconds = Math.max(0, Math.round((now - at) / 1000));
  if (seconds < 60) return translate('time.justNow');
  const format = new Intl.RelativeTimeFormat(language, { numeric: 'always' });
  if (seconds < 3600) return format.format(-Math.floor(seconds / 60), 'minute');
  if (seconds < 86400) return format.format(-Math.floor(seconds / 3600), 'hour');
  return format.format(-Math.floor(seconds / 86400), 'day');
}

export function profileStatusBadge(profile: AiProfile, testing: boolean, now = Date.now()): StatusBadge {
  if (testing) return { label: translate('ai.status.testing'), hint: translate('ai.status.testingHint'), color: 'amber' };
  const check = profile.check;
  if (!check) {
    return isAiProfileComplete(profile)
      ? { label: translate('ai.status.untested'), hint: translate('ai.status.untestedHint'), color: 'grey' }
      : { label: translate('ai.status.incomplete'), hint: translate('ai.status.incompleteHint'), color: 'grey' };
  }
  const fresh = check.at !== undefined && now - check.at < CHECK_FRESH_MS;
  const stale = !fresh;
  if (!check.ok) {
    const verdict = translate('ai.status.verdictFail');
    const when = check.at !== undefined
      ? translate('ai.status.whenKnown', { when: relativeTime(check.at, now), verdict })
      : translate('ai.status.whenUnknown', { verdict });
    const hint = [when, check.reason, stale ? translate('ai.status.staleNote') : ''].filter(Boolean).join(' · ');
    return { label: translate('ai.status.unavailable'), hint, color: fresh ? 'red' : 'grey' };
  }
  if (check.latencyMs === undefined) {
    return { label: translate('ai.status.available'), hint: translate('ai.status.verdictPass'), color: fresh ? 'green' : 'grey' };
  }
  const { grade, tone } = latencyGrade(check.latencyMs);
  const gradeLabel = translate(`grade.${grade}`);
  const latency = formatLatency(check.latencyMs);
  const hint = [
    translate('ai.status.verdictPass'),
    gradeLabel,
    grade === 'tooSlow' ? translate('ai.status.tooSlowNote') : '',
    stale ? translate('ai.status.staleNote') : '',
  ].filter(Boolean).join(' · ');
  const color: BadgeColor = !fresh ? 'grey' : tone === 'bad' ? 'red' : tone === 'warn' ? 'amber' : 'green';
  return { label: latency, hint, color, spoken: translate('ai.status.availableSpoken', { grade: gradeLabel, latency }) };
}

/** The check a test leaves on its card. */
export function checkFromTest(result: AiTestResult, now = Date.now()): AiProfile['check'] {
  return result.ok ? { ok: true, at: now, latencyMs: result.elapsedMs ?? 0 } : { ok: false, at: now, reason: result.message };
}

export type Tone = 'success' | 'warning' | 'error';

export interface PageMessage {
  tone: Tone;
  text: string;
  details: string[];
}

/** The line of a passed test and whether its grade is good enough for green. */
export function passedText(model: string, latencyMs: number): { text: string; ok: boolean } {
  const { grade, tone } = latencyGrade(latencyMs);
  const latency = formatLatency(latencyMs);
  if (grade === 'tooSlow') return { text: translate('ai.msg.tooSlow', { model, latency }), ok: false };
  if (grade === 'slow') return { text: translate('ai.msg.slow', { model, latency }), ok: false };
  return { text: translate('ai.msg.ok', { model, latency, grade: translate(`grade.${grade}`) }), ok: tone === 'ok' };
}

export function passedDetails(profile: AiProfile, result: AiTestResult, now = new Date()): string[] {
  const ms = result.elapsedMs ?? 0;
  const lines = [
    translate('ai.detail.provider', { provider: providerLabel(profile.provider) }),
    translate('ai.detail.model', { model: profile.model }),
    translate('ai.detail.endpoint', { url: profile.apiUrl }),
    translate('ai.detail.roundTrip', { latency: formatLatency(ms), grade: translate(`grade.${latencyGrade(ms).grade}`) }),
  ];
  if (result.reply) lines.push(translate('ai.detail.reply', { reply: result.reply }));
  const time = new Intl.DateTimeFormat(getLanguage(), { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(now);
  lines.push(translate('ai.detail.time', { time }));
  return lines;
}

/** The message of one card's test. */
export function singleTestMessage(profile: AiProfile, result: AiTestResult): PageMessage {
  if (!result.ok) {
    return {
      tone: 'error',
      text: translate('ai.msg.modelFailed', { model: profile.model, message: result.message ?? '' }),
      details: result.detail ? [result.detail] : [],
    };
  }
  const passed = passedText(profile.model, result.elapsedMs ?? 0);
  return { tone: passed.ok ? 'success' : 'warning', text: passed.text, details: passedDetails(profile, result) };
}

/** The delete question's sentence: the card's title, its subtitle in parentheses and a full stop, in the language's own punctuation. */
export function deleteQuestion(title: string, subtitle: string): string {
  return getLanguage() === 'en' ? `${title} (${subtitle}). ${translate('ai.deleteBody')}` : `${title}（${subtitle}）。${translate('ai.deleteBody')}`;
}

/** "Test all": what ran, what failed, what was skipped. */
export function testAllMessage(tested: Array<{ profile: AiProfile; result: AiTestResult }>, skipped: number): PageMessage {
  const ok = tested.filter((r) => r.result.ok).length;
  const failed = tested.length - ok;
  const parts = [translate('ai.msg.batchOk', { count: ok })];
  if (failed > 0) parts.push(translate('ai.msg.batchFail', { count: failed }));
  if (skipped > 0) parts.push(translate('ai.msg.batchSkipped', { count: skipped }));
  const details = tested.map(({ profile, result }) =>
    result.ok
      ? translate('ai.msg.batchLineOk', { model: profile.model, latency: formatLatency(result.elapsedMs ?? 0) })
      : translate('ai.msg.batchLineFail', { model: profile.model, message: result.message ?? '' }),
  );
  if (tested.length > 1) details.push('', translate('ai.msg.batchNote'));
  return { tone: failed > 0 ? 'warning' : 'success', text: translate('ai.msg.batchDone', { parts: parts.join(translate('asr.listSeparator')) }), details };
}

export interface EditorDraft {
  profile: AiProfile;
  chips: string[];
  /** The key was taken from another card of the provider. */
  keyReusedFrom: string | null;
}

/** The editor differs from what it was opened with, or a model is still being typed. */
export function draftIsUnsaved(draft: EditorDraft, opened: EditorDraft, modelInput: string): boolean {
  const a = draft.profile;
  const b = opened.profile;
  return (
    modelInput.trim() !== '' ||
    a.provider !== b.provider ||
    a.apiUrl !== b.apiUrl ||
    a.apiKey !== b.apiKey ||
    draft.chips.length !== opened.chips.length ||
    draft.chips.some((chip, i) => chip !== opened.chips[i])
  );
}

const lastWithUrl = (profiles: readonly AiProfile[], provider: string) =>
  [...profiles].reverse().find((p) => p.provider === provider && p.apiUrl.trim() !== '');

/** A new card starts with the active card's provider and reuses the address and key of that provider's last card. */
export function newEditorDraft(state: AiProfileState, blank: (provider: string) => AiProfile, language = getLanguage()): EditorDraft {
  const active = state.profiles.find((p) => p.id === state.activeId);
  const provider = active?.provider ?? recommendedAiProvider(language);
  const profile = blank(provider);
  const previous = lastWithUrl(state.profiles, provider);
  if (previous) {
    profile.apiUrl = previous.apiUrl;
    profile.apiKey = previous.apiKey;
  }
  return { profile, chips: profile.model ? [profile.model] : [], keyReusedFrom: previous && previous.apiKey !== '' ? previous.apiKey : null };
}

/** The editor after the provider changed: defaults follow unless the user typed their own. */
export function changeDraftProvider(draft: EditorDraft, provider: string, profiles: readonly AiProfile[]): EditorDraft {
  const before = providerEntry(draft.profile.provider);
  const after = providerEntry(provider);
  const previous = lastWithUrl(profiles, after.value);
  const profile: AiProfile = { ...draft.profile, provider: after.value };
  delete profile.check;
  if (profile.apiUrl.trim() === '' || profile.apiUrl.trim() === before.defaultUrl) profile.apiUrl = previous?.apiUrl ?? after.defaultUrl;
  let keyReusedFrom = draft.keyReusedFrom;
  if (profile.apiKey.trim() === '' && previous) {
    profile.apiKey = previous.apiKey;
    keyReusedFrom = previous.apiKey !== '' ? previous.apiKey : null;
  }
  const defaultsOnly = draft.chips.length === 0 || draft.chips.every((chip) => before.defaultModels.includes(chip));
  const chips = defaultsOnly ? (after.defaultModels[0] ? [after.defaultModels[0]] : []) : draft.chips;
  return { profile, chips, keyReusedFrom };
}

/** Deleting a card; when it was the active one, the first remaining card takes over. */
export function withoutProfile(state: AiProfileState, id: string): AiProfileState {
  const profiles = state.profiles.filter((p) => p.id !== id);
  return { profiles, activeId: state.activeId === id ? '' : state.activeId };
}
