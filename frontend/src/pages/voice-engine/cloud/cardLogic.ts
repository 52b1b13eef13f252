// What the cloud speech-service cards decide, apart from how they look: the
// status pill of a card, one recognition test of a profile against the
// built-in clip, the notices of single and batch tests, and how the editor's
// save and a delete change the profile list. Plain functions the tests call
// without a page.

import { invoke } from '../../../bridge/core';
import { classifyProviderError } from '../../../errors/errorCodes';
import { getLanguage, translate } from '../../../i18n';
import {
  SPEECH_CATALOGUE,
  latencyGrade,
  missingCredential,
  modelEntry,
  newProfile,
  profileAsrConfig,
  profileCustomUrl,
  type ProfileCheck,
  type ProfileList,
  type SpeechProfile,
} from '../../../config/speechCatalogue';

export const FRESH_MS = 86_400_000;

export const DEFAULT_OMNI_PROMPT = '你是一个语音转文字助手。请将用户的语音内容准确转写为文字，保持原意，适当添加标点符号，不要添加任何额外的解释或评论。';
export const POLISH_OMNI_PROMPT = [
  '你是语音文本精炼助手。输入是 ASR 语音识别的原始转写，你的任务是清洗为可直接使用的干净文本。',
  '核心原则：保留用户全部有效信息，只清除语音噪声和识别错误。',
  '处理规则：',
  '1. 移除口语填充词（嗯、啊、那个、就是说、然后呢）和无意义的重复、犹豫。',
  '2. 识别自我修正——"不对"、"不是"、"应该是"、"改到"后以最终表达为准，删除前序错误。',
  '3. 修正明显的语音识别错误：同音字、音近字、专有名词、英文大小写、数字和时间。',
  '4. 添加标点符号，必要时分段。中英文混合保留合理空格。',
  '5. 检测到"第一/第二/首先/然后"等结构化表达时，输出为有序列表。',
  '约束：不添加原文没有的内容，不改变用户核心语义；不回答、解释、总结或续写文本中提到的问题。',
  '只输出精炼后的文本。',
].join('\n');

export type Tone = 'neutral' | 'ok' | 'warning' | 'bad';
export interface StatusPill {
  label: string;
  tone: Tone;
  hint: string;
}
export interface Notice {
  tone: 'success' | 'warning' | 'error';
  message: string;
  detail: string;
}

export const formatLatency = (ms: number) => (ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`);
const formatSec = (sec: number) => sec.toFixed(1);

export const platformLabel = (platformId: string) => {
  const platform = SPEECH_CATALOGUE.find((p) => p.id === platformId);
  if (!platform) return platformId;
  return /^[a-zA-Z]+\.[a-zA-Z]+$/.test(platform.label) ? translate(platform.label) : platform.label;
};

export function relativeWhen(at: number, now = Date.now()): string {
  const seconds = Math.max(0, Math.round((now - at) / 1000));
  if (seconds < 60) return translate('time.justNow');
  const format = new Intl.RelativeTimeFormat(getLanguage(), { numeric: 'always' });
  if (seconds < 3600) return format.format(-Math.floor(seconds / 60), 'minute');
  if (seconds < 86400) return format.format(-Math.floor(seconds / 3600), 'hour');
  return format.format(-Math.floor(seconds / 86400), 'day');
}

export function statusPill(profile: SpeechProfile, testing: boolean, now = Date.now()): StatusPill {
  if (testing) return { label: translate('asr.status.testing'), tone: 'neutral', hint: translate('asr.status.testingHint') };
  const missing = missingCredential(profile);
  if (missing) return { label: translate('asr.status.needsSetup'), tone: 'warning', hint: missing };
  if (modelEntry(profile).needsWorkspaceId && !profile.workspaceId.trim()) {
    return { label: translate('asr.status.missingWorkspace'), tone: 'warning', hint: translate('asr.status.missingWorkspaceHint') };
  }
  const check = profile.check;
  if (!check) return { label: translate('asr.status.untested'), tone: 'neutral', hint: translate('asr.status.untestedHint') };
  const when = relativeWhen(check.at, now);
  if (!check.ok) {
    return {
      label: translate('asr.status.unavailable'),
      tone: 'bad',
      hint: translate('asr.status.unavailableHint', { when, reason: check.reason || 'unknown reason' }),
    };
  }
  const fresh = now - check.at < FRESH_MS;
  if (check.latencyMs === undefined) {
    return { label: translate('asr.status.available'), tone: fresh ? 'ok' : 'neutral', hint: translate('asr.status.availableHint', { when }) };
  }
  const grade = latencyGrade(check.latencyMs, check.audioSec ?? 0);
  return {
    label: formatLatency(check.latencyMs),
    tone: fresh ? toneOf(grade.tone) : 'neutral',
    hint: translate('asr.status.availableDetailHint', {
      when,
      sec: formatSec(check.audioSec ?? 0),
      latency: formatLatency(check.latencyMs),
      grade: grade.label,
      stale: fresh ? '' : translate('asr.staleSuffix'),
    }),
  };
}

const toneOf = (t: 'ok' | 'warn' | 'bad'): Tone => (t === 'warn' ? 'warning' : t);

export interface TestClip {
  audioB64: string;
  audioSec: number;
}

const bytesFromBase64 = (b64: string) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
function base64FromBytes(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** The built-in clip without its WAV header. */
export async function fetchTestClip(): Promise<TestClip> {
  const wav = bytesFromBase64(String(await invoke('get_test_audio_b64', {})));
  const pcm = wav.subarray(44);
  return { audioB64: base64FromBytes(pcm), audioSec: pcm.length / 2 / 16000 };
}

export interface SpeechTestResult {
  ok: boolean;
  check: ProfileCheck;
  message: string;
  detail: string;
  text: string;
}

export async function testSpeechProfile(profile: SpeechProfile, clip: TestClip, now: () => number = Date.now): Promise<SpeechTestResult> {
  if (!SPEECH_CATALOGUE.some((p) => p.id === profile.provider)) {
    const reason = 'unknown provider';
    return { ok: false, check: { ok: false, at: now(), reason }, message: translate('asr.msg.testFailed', { message: reason }), detail: '', text: '' };
  }
  const asrConfig = profileAsrConfig(profile);
  const began = performance.now();
  try {
    const answer = (await invoke('cloud_transcribe', { request: { audio_b64: clip.audioB64, sample_rate: 16000, asr_config: asrConfig } })) as { text?: unknown } | null;
    const latencyMs = Math.round(performance.now() - began);
    const text = typeof answer?.text === 'string' ? answer.text.trim() : '';
    if (text === '') {
      return {
        ok: false,
        check: { ok: false, at: now(), reason: translate('asr.err.emptyText') },
        message: translate('asr.msg.emptyText'),
        detail: '',
        text: '',
      };
    }
    return { ok: true, check: { ok: true, at: now(), latencyMs, audioSec: clip.audioSec }, message: '', detail: '', text };
  } catch (error) {
    const c = classifyProviderError(error);
    return { ok: false, check: { ok: false, at: now(), reason: c.message }, message: translate('asr.msg.testFailed', { message: c.message }), detail: c.detail, text: '' };
  }
}

export function singleTestNotice(profile: SpeechProfile, result: SpeechTestResult, audioSec: number): Notice {
  const label = platformLabel(profile.provider);
  if (!result.ok) return { tone: 'error', message: `${label} ${result.message}`, detail: result.detail };
  const latencyMs = result.check.latencyMs ?? 0;
  const grade = latencyGrade(latencyMs, audioSec);
  return {
    tone: grade.tone === 'bad' ? 'warning' : 'success',
    message: translate('asr.msg.testOk', { label, sec: formatSec(audioSec), latency: formatLatency(latencyMs), grade: grade.label }),
    detail: translate('asr.msg.testDetail', { text: result.text }),
  };
}

/** "{label}: {text}" with the language's own colon (full width in Chinese). */
export const labelled = (label: string, text: string) => (getLanguage() === 'en' ? `${label}: ${text}` : `${label}：${text}`);

/** A blurb and the region note after it: a space between sentences in English, none in Chinese. */
export const withRegionNote = (blurb: string, note: string) => (getLanguage() === 'en' ? `${blurb} ${note}` : `${blurb}${note}`);

export function batchNotice(tested: Array<{ profile: SpeechProfile; result: SpeechTestResult }>, skipped: number, audioSec: number): Notice {
  const working = tested.filter((t) => t.result.ok).length;
  const failing = tested.length - working;
  const parts = [translate('asr.msg.batchOk', { count: working })];
  if (failing > 0) parts.push(translate('asr.msg.batchFail', { count: failing }));
  if (skipped > 0) parts.push(translate('asr.msg.batchSkipped', { count: skipped }));
  const lines = tested.map(({ profile, result }) => {
    const label = platformLabel(profile.provider);
    if (!result.ok) return labelled(label, result.message);
    const latencyMs = result.check.latencyMs ?? 0;
    return translate('asr.msg.batchLine', { label, latency: formatLatency(latencyMs), grade: latencyGrade(latencyMs, audioSec).label });
  });
  if (tested.length > 1) lines.push('', translate('asr.msg.batchNote'));
  return {
    tone: failing > 0 ? 'warning' : 'success',
    message: translate('asr.msg.batchDone', { parts: parts.join(translate('asr.listSeparator')) }),
    detail: lines.join('\n'),
  };
}

const credentialsOf = (p: SpeechProfile) => JSON.stringify([p.apiKey, p.otherKey, p.appId, p.console, p.workspaceId]);

/** The most recent other profile of a platform (the last one in the list). */
export const latestOfPlatform = (profiles: readonly SpeechProfile[], platformId: string, exceptId = '') =>
  [...profiles].reverse().find((p) => p.provider === platformId && p.id !== exceptId);

/** A new profile, with the credentials of the platform's most recent profile. */
export function newDraft(profiles: readonly SpeechProfile[], platformId?: string): SpeechProfile {
  const draft = { ...newProfile(platformId), omniPrompt: DEFAULT_OMNI_PROMPT };
  const earlier = latestOfPlatform(profiles, draft.provider);
  if (earlier) Object.assign(draft, { apiKey: earlier.apiKey, otherKey: earlier.otherKey, appId: earlier.appId, console: earlier.console, workspaceId: earlier.workspaceId });
  return draft;
}

/** The draft after choosing another provider in the editor. */
export function withProvider(draft: SpeechProfile, platformId: string, profiles: readonly SpeechProfile[]): SpeechProfile {
  const platform = SPEECH_CATALOGUE.find((p) => p.id === platformId) ?? SPEECH_CATALOGUE[0];
  const next: SpeechProfile = { ...draft, provider: platform.id, model: platform.models[0].id };
  delete next.check;
  if (platform.id === draft.provider) return next;
  const other = latestOfPlatform(profiles, platform.id, draft.id);
  return other
    ? { ...next, apiKey: other.apiKey, otherKey: other.otherKey, appId: other.appId, console: other.console, workspaceId: other.workspaceId }
    : { ...next, apiKey: '', otherKey: '', appId: '', console: 'new', workspaceId: '' };
}

/** The list after saving the editor's draft. */
export function savedList(list: ProfileList, draft: SpeechProfile, isNew: boolean): ProfileList {
  const stored = list.profiles.find((p) => p.id === draft.id);
  const profile: SpeechProfile = { ...draft };
  if (isNew || !stored || credentialsOf(stored) !== credentialsOf(draft)) delete profile.check;
  else if (stored.check) profile.check = stored.check;
  else delete profile.check;
  if (isNew || !stored) return { ...list, profiles: [...list.profiles, profile], activeId: profile.id };
  return { ...list, profiles: list.profiles.map((p) => (p.id === profile.id ? profile : p)) };
}

export function savedNotice(profile: SpeechProfile): Notice {
  const missing = missingCredential(profile);
  return missing
    ? { tone: 'warning', message: translate('asr.msg.savedWithMissing', { missing }), detail: '' }
    : { tone: 'success', message: translate('asr.msg.saved'), detail: '' };
}

export function withoutProfile(list: ProfileList, id: string): ProfileList {
  const profiles = list.profiles.filter((p) => p.id !== id);
  const activeId = list.activeId === id ? (profiles[0]?.id ?? '') : list.activeId;
  return { ...list, profiles, activeId };
}

/** Card subtitle: the model id, and the custom endpoint's host when one is set. */
export function cardSubtitle(profile: SpeechProfile): string {
  const url = profileCustomUrl(profile);
  if (!url) return modelEntry(profile).id;
  try {
    return `${modelEntry(profile).id} · ${new URL(url).host}`;
  } catch {
    return modelEntry(profile).id;
  }
}

/** Whether the editor's copy differs from what it was opened with. */
export const draftChanged = (draft: SpeechProfile, openedJson: string) => JSON.stringify(draft) !== openedJson;
