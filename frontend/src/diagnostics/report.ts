// The problem report: its choices, the screenshot rules, the masking of the
// settings snapshot, and the three steps that turn a filled form into a zip
// in the diagnostics folder, a ticket on the companion server or a file the
// user saved. Every failure comes back as a text for the form's error box.

import {
  chooseSavePath,
  collectSettings,
  copyDiagnosticsZip,
  createDiagnosticsZipRaw,
  getDiagnosticsPreview,
  readDiagnosticsZipBytes,
  type DiagnosticsImage,
} from '../bridge/commands';
import { getBackendBaseUrl } from '../config/runtimeConfig';
import { fetchWithin, UPLOAD_TIMEOUT_MS } from '../config/timedFetch';
import { TextError } from '../errors/textError';
import { translate } from '../i18n';

export const ISSUE_TYPES = [
  { id: 'insert_failed', key: 'diagnosticsReport.issue.insertFailed' },
  { id: 'no_text', key: 'diagnosticsReport.issue.noText' },
  { id: 'wrong_text', key: 'diagnosticsReport.issue.wrongText' },
  { id: 'shortcut_dead', key: 'diagnosticsReport.issue.shortcutDead' },
  { id: 'overlay', key: 'diagnosticsReport.issue.overlay' },
  { id: 'ai_result', key: 'diagnosticsReport.issue.aiResult' },
  { id: 'crash', key: 'diagnosticsReport.issue.crash' },
  { id: 'update_failed', key: 'diagnosticsReport.issue.updateFailed' },
  { id: 'other', key: 'diagnosticsReport.issue.other' },
] as const;
export type IssueType = (typeof ISSUE_TYPES)[number]['id'];

export const TIME_RANGES = [
  { id: 'within_1h', key: 'diagnosticsReport.withinHour' },
  { id: 'today', key: 'diagnosticsReport.today' },
  { id: 'older', key: 'diagnosticsReport.older' },
] as const;
export type TimeRange = (typeof TIME_RANGES)[number]['id'];

export const MAX_SCREENSHOTS = 5;
export const MAX_SCREENSHOT_BYTES = 5_242_880;
export const MAX_SCREENSHOTS_TOTAL_BYTES = 20_971_520;

/** A screenshot as the form holds it; `read` gives its bytes when the zip is built. */
export interface Screenshot {
  name: string;
  type: string;
  size: number;
  read: () => Promise<Uint8Array>;
}

export interface Message {
  key: string;
  params?: Record<string, string | number>;
}

/** Only images are kept, appended to those there are, at most five in all. */
export function addScreenshots(current: readonly Screenshot[], added: readonly Screenshot[]): Screenshot[] {
  return [...current, ...added.filter((s) => s.type.startsWith('image/'))].slice(0, MAX_SCREENSHOTS);
}

/** The first rule the screenshots break, or null. */
export function screenshotProblem(shots: readonly Screenshot[]): Message | null {
  if (shots.length > MAX_SCREENSHOTS) return { key: 'diagnosticsReport.maxImages', params: { count: MAX_SCREENSHOTS } };
  let total = 0;
  for (const shot of shots) {
    if (!shot.type.startsWith('image/')) return { key: 'diagnosticsReport.notImage', params: { name: shot.name } };
    if (shot.size > MAX_SCREENSHOT_BYTES) return { key: 'diagnosticsReport.imageTooLarge', params: { name: shot.name } };
    total += shot.size;
  }
  if (total > MAX_SCREENSHOTS_TOTAL_BYTES) return { key: 'diagnosticsReport.maxTotalSize' };
  return null;
}

/** What keeps the report from being built: no type, or "other" without a description. */
export function requirementProblem(issueType: IssueType | null, description: string): Message | null {
  if (!issueType) return { key: 'diagnosticsReport.issueTypeRequired' };
  if (issueType === 'other' && description.trim() === '') {
    return { key: 'diagnosticsReport.descriptionRequired', params: { type: 'diagnosticsReport.issue.other' } };
  }
  return null;
}

// Names that hold secrets once case and the separators between words are set
// aside: API keys, access and other tokens, secrets, passwords, credentials,
// app ids, and the access keys of cloud consoles.
const SECRET_WORDS = ['apikey', 'accesstoken', 'token', 'secret', 'password', 'passwd', 'credential', 'appid', 'accesskey', 'authorization'];

export function isSecretKey(key: string): boolean {
  const folded = key.toLowerCase().replace(/[-_. ]/g, '');
  return SECRET_WORDS.some((word) => folded.includes(word));
}

/** Every non-empty string under a secret-looking key, at any depth, becomes "***" whole. */
export function maskSettings(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskSettings);
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(
    Object.entries(value as Record<string, unknown>).map(([key, v]) => [
      key,
      typeof v === 'string' && v !== '' && isSecretKey(key) ? '***' : maskSettings(v),
    ]),
  );
}

export interface PreviewSummary {
  generatedAt: string;
  filesScanned: number;
  totalTimelineEntries: number;
  rangeStart?: string;
  rangeEnd?: string;
  systemInfo: { platform: string; appVersion: string };
  summary: { errors: number; warnings: number };
}

/** The preview over the chosen range, with the settings as they are (it stays on this machine). */
export async function loadPreview(range: TimeRange): Promise<PreviewSummary> {
  const settings = (await collectSettings()) ?? {};
  const preview = await getDiagnosticsPreview({ settings, issueOccurrence: range });
  if (!preview || typeof preview !== 'object') throw new TextError('failure.previewFailed');
  return preview as PreviewSummary;
}

export interface ReportForm {
  issueType: IssueType;
  issueOccurrence: TimeRange;
  description: string;
  screenshots: readonly Screenshot[];
}

/** Builds the zip in the diagnostics folder and answers its path. */
export async function buildReportZip(form: ReportForm): Promise<string> {
  const settings = maskSettings((await collectSettings()) ?? {});
  let images: DiagnosticsImage[];
  try {
    images = await Promise.all(form.screenshots.map(async (s) => ({ name: s.name, type: s.type, bytes: await s.read() })));
  } catch {
    throw new TextError('diagnosticsReport.imageValidationFailed');
  }
  const path = await createDiagnosticsZipRaw(
    { description: form.description.trim(), issueType: form.issueType, settings: settings as Record<string, unknown>, issueOccurrence: form.issueOccurrence },
    images,
  );
  if (typeof path !== 'string' || path === '') throw new TextError('failure.zipFailed');
  return path;
}

/** Uploads a built zip to the companion server and answers the ticket id. */
export async function sendReportZip(path: string, fetcher: typeof fetch = fetch): Promise<string> {
  const bytes = await readDiagnosticsZipBytes(path);
  if (!bytes) throw new TextError('failure.zipReadFailed');
  const form = new FormData();
  form.append('diagnostics', new Blob([bytes as BlobPart], { type: 'application/zip' }), 'diagnostics.zip');
  let response: Response;
  let body: string;
  try {
    [response, body] = await fetchWithin(
      `${getBackendBaseUrl()}/api/diagnostics`,
      { method: 'POST', body: form },
      UPLOAD_TIMEOUT_MS,
      async (r) => [r, await r.text().catch(() => '')] as const,
      fetcher,
    );
  } catch (error) {
    throw new TextError('failure.uploadFailed', { reason: error });
  }
  if (!response.ok) throw new TextError('failure.uploadFailed', { reason: `${response.status} ${body.trim()}` });
  let ticket: unknown;
  try {
    ticket = (JSON.parse(body) as { ticket_id?: unknown }).ticket_id;
  } catch {
    ticket = undefined;
  }
  if (typeof ticket !== 'string' || ticket === '') throw new TextError('failure.uploadFailed', { reason: `${response.status} ${body.trim()}` });
  return ticket;
}

/** The save dialog's suggestion: "vokra-diagnostics-" and today's UTC date. */
export const defaultZipName = (now: Date) => `vokra-diagnostics-${now.toISOString().slice(0, 10)}.zip`;

/** Saves a built zip where the user picks; false when the dialog was cancelled. */
export async function saveReportZip(path: string, filterName: string, now: Date = new Date()): Promise<boolean> {
  const destination = await chooseSavePath(defaultZipName(now), [{ name: filterName, extensions: ['zip'] }], translate('fileDialog.saveDiagnostics'));
  if (!destination) return false;
  await copyDiagnosticsZip(path, destination);
  return true;
}
