// WebDAV backups on the client side: the texts of the native failures, and
// the scheduler that runs a backup when one is due. Plain logic: the card
// only shows its state.

import { getSetting, invoke, setSetting } from '../../bridge';
import { addRuntimeEvent } from '../../debug/debugLog';
import { nativeFailureText } from '../../errors/nativeFailures';
import { translate } from '../../i18n';

export interface WebDavLastResult {
  at: number;
  ok: boolean;
  fileName: string;
  bytes: number;
  includeHistory: boolean;
  includeAudio: boolean;
  error: string | null;
}

export interface WebDavProgress {
  status: 'running' | 'completed' | 'failed';
  phase: string;
  fileName: string;
  currentFile: string | null;
  processedBytes: number;
  totalBytes: number;
  percent: number;
  error: string | null;
}

export interface WebDavBackupResult {
  fileName: string;
  bytes: number;
  includeHistory: boolean;
  includeAudio: boolean;
  finishedAt: number;
  pruned: number;
}

const CODE_KEYS: Record<string, string> = {
  WEBDAV_URL_EMPTY: 'webdav.error.urlEmpty',
  WEBDAV_URL_INSECURE: 'webdav.error.urlInsecure',
  WEBDAV_URL_SCHEME: 'webdav.error.urlScheme',
  WEBDAV_URL_USERINFO: 'webdavOwn.urlUserInfo',
  WEBDAV_CREDENTIALS_EMPTY: 'webdav.error.credentialsEmpty',
  WEBDAV_UNAUTHORIZED: 'webdav.error.unauthorized',
  WEBDAV_MKCOL_CONFLICT: 'webdav.error.mkcolConflict',
  WEBDAV_VERIFY_MISSING: 'webdav.error.verifyMissing',
  WEBDAV_VERIFY_SIZE: 'webdav.error.verifySize',
  WEBDAV_EMPTY_DOWNLOAD: 'webdav.error.emptyDownload',
  WEBDAV_BAD_NAME: 'webdav.error.badName',
};

const UNREACHABLE = /failed: error sending request for url \(https?:\/\/([^/:)\s]+)/i;
// Only the steps the native layer names: a provider's own "X failed: Y" stays as it came.
const TRANSPORT = /^(GET|Upload|MOVE|DELETE|PROPFIND|MKCOL) failed: ([\s\S]*)$/;

/** What the user reads for a native failure text. */
export function webdavErrorText(raw: unknown): string {
  const text = raw instanceof Error ? raw.message : String(raw ?? '');
  const key = CODE_KEYS[text.trim()];
  if (key) return translate(key);
  const host = UNREACHABLE.exec(text);
  if (host) return translate('webdav.error.unreachable', { host: host[1] });
  const transport = TRANSPORT.exec(text);
  if (transport) return translate(`webdavOwn.transport.${transport[1]}`, { reason: nativeFailureText(transport[2]) });
  return nativeFailureText(text);
}

export interface WebDavServerFields {
  url: string;
  username: string;
  password: string;
}

/** The password is taken as typed: spaces count. */
export const isConfigured = (f: WebDavServerFields) =>
  f.url.trim() !== '' && f.username.trim() !== '' && f.password !== '';

export const HOUR_MS = 3_600_000;
export const FIRST_CHECK_MS = 120_000;
export const CHECK_EVERY_MS = 900_000;

export interface DueInputs extends WebDavServerFields {
  enabled: boolean;
  intervalHours: number;
  lastBackupAt: number;
  lastAttemptAt: number;
}

/** Whether a scheduled check should back up now. */
export function isDue(s: DueInputs, now: number): boolean {
  if (!s.enabled || !isConfigured(s)) return false;
  const blocked = s.lastAttemptAt > s.lastBackupAt && now - s.lastAttemptAt < HOUR_MS;
  if (blocked) return false;
  return now - s.lastBackupAt >= Math.max(1, s.intervalHours) * HOUR_MS;
}

export interface SchedulerState {
  running: boolean;
  lastResult: WebDavLastResult | null;
}

export interface SchedulerDeps {
  now(): number;
  backupNow(): Promise<WebDavBackupResult>;
  read<T>(key: string, fallback: T): Promise<T>;
  write(key: string, value: unknown): Promise<void>;
  setTimeout(fn: () => void, ms: number): unknown;
  setInterval(fn: () => void, ms: number): unknown;
}

const realDeps: SchedulerDeps = {
  now: () => Date.now(),
  backupNow: () => invoke<WebDavBackupResult>('webdav_backup_now', {}),
  read: getSetting,
  write: setSetting,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
};

/** One per window: at most one run in flight, checks every 15 minutes. */
export class WebDavScheduler {
  private state: SchedulerState = { running: false, lastResult: null };
  private inFlight: Promise<WebDavBackupResult> | null = null;
  private firstTimer: unknown = null;
  private intervalTimer: unknown = null;
  private readonly listeners = new Set<(s: SchedulerState) => void>();

  constructor(private readonly deps: SchedulerDeps = realDeps) {}

  getState(): SchedulerState {
    return this.state;
  }

  subscribe(listener: (s: SchedulerState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async start(): Promise<void> {
    try {
      await this.refreshLastResult();
      addRuntimeEvent('info', 'webdav', 'backup service starting', {
        enabled: await this.deps.read('webdav.enabled', false),
        intervalHours: await this.deps.read('webdav.intervalHours', 24),
        includeHistory: await this.deps.read('webdav.includeHistory', false),
        includeAudio: await this.deps.read('webdav.includeAudio', false),
        lastBackupAt: await this.deps.read('webdav.lastBackupAt', 0),
      });
      if (this.firstTimer === null) this.firstTimer = this.deps.setTimeout(() => void this.tick(), FIRST_CHECK_MS);
      if (this.intervalTimer === null) this.intervalTimer = this.deps.setInterval(() => void this.tick(), CHECK_EVERY_MS);
    } catch (e) {
      addRuntimeEvent('error', 'webdav', 'backup service failed to start', { error: String(e) });
    }
  }

  /** One scheduled check. */
  async tick(): Promise<void> {
    try {
      const inputs: DueInputs = {
        enabled: await this.deps.read('webdav.enabled', false),
        url: await this.deps.read('webdav.url', ''),
        username: await this.deps.read('webdav.username', ''),
        password: await this.deps.read('webdav.password', ''),
        intervalHours: Number(await this.deps.read('webdav.intervalHours', 24)),
        lastBackupAt: Number(await this.deps.read('webdav.lastBackupAt', 0)),
        lastAttemptAt: Number(await this.deps.read('webdav.lastAttemptAt', 0)),
      };
      if (isDue(inputs, this.deps.now())) await this.run('schedule').catch(() => undefined);
    } catch (e) {
      addRuntimeEvent('error', 'webdav', 'backup tick threw', { error: String(e) });
    }
  }

  /** A backup, or the one already running. */
  run(trigger: 'schedule' | 'manual'): Promise<WebDavBackupResult> {
    if (this.inFlight) return this.inFlight;
    this.inFlight = this.execute(trigger).finally(() => {
      this.inFlight = null;
    });
    return this.inFlight;
  }

  private async execute(trigger: string): Promise<WebDavBackupResult> {
    const started = this.deps.now();
    this.setState({ running: true });
    await this.deps.write('webdav.lastAttemptAt', started).catch(() => undefined);
    try {
      const r = await this.deps.backupNow();
      await this.deps.write('webdav.lastBackupAt', this.deps.now()).catch(() => undefined);
      addRuntimeEvent('info', 'webdav', 'backup finished', {
        trigger,
        fileName: r.fileName,
        bytes: r.bytes,
        includeHistory: r.includeHistory,
        includeAudio: r.includeAudio,
        pruned: r.pruned,
        elapsedMs: this.deps.now() - started,
      });
      return r;
    } catch (e) {
      addRuntimeEvent('error', 'webdav', 'backup failed', { trigger, error: String(e instanceof Error ? e.message : e) });
      throw e;
    } finally {
      this.setState({ running: false });
      await this.refreshLastResult();
    }
  }

  private async refreshLastResult(): Promise<void> {
    const last = await this.deps.read<WebDavLastResult | null>('webdav.lastResult', null).catch(() => null);
    this.setState({ lastResult: last && typeof last === 'object' ? last : null });
  }

  private setState(patch: Partial<SchedulerState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l(this.state);
  }
}

let shared: WebDavScheduler | null = null;
/** The window's scheduler. */
export function webdavScheduler(): WebDavScheduler {
  shared ??= new WebDavScheduler();
  return shared;
}
