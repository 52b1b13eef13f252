// The main window's update service: checks the manifest at start and every
// six hours, has the native layer download and verify a newer package,
// keeps it as the pending update and installs it when asked. Its state
// drives the About page, the installing screen and the notification card.

import { invoke, subscribe } from '../bridge/core';
import { getOfficialUpdateBaseUrl, getUpdateBaseUrl } from '../config/runtimeConfig';
import { addRuntimeEvent } from '../debug/debugLog';
import { getRecorder } from '../recorder';
import { APP_VERSION } from '../shell/startup';
import { checkSources, type CheckResult, type Fetcher } from './manifest';
import { compareVersions, isReadableVersion } from './versions';

export const CHECK_INTERVAL_MS = 21_600_000;

export interface PendingUpdate {
  version: string;
  filePath: string;
  sha512: string;
  signature: string | null;
}

export interface UpdateState {
  phase: 'idle' | 'checking' | 'downloading' | 'installing';
  versionInfo: CheckResult | null;
  checkedAt: number | null;
  pending: PendingUpdate | null;
  downloadPercent: number;
  error: string | null;
  installError: string | null;
}

export interface UpdateDeps {
  currentVersion: () => string;
  source: () => string;
  official: () => string;
  fetcher: Fetcher;
  recorderIdle: () => boolean;
  now: () => number;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

const defaultDeps = (): UpdateDeps => ({
  currentVersion: () => APP_VERSION,
  source: getUpdateBaseUrl,
  official: getOfficialUpdateBaseUrl,
  fetcher: (url, init) => fetch(url, init),
  recorderIdle: () => (getRecorder()?.getState() ?? 'idle') === 'idle',
  now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
});

const initialState = (): UpdateState => ({
  phase: 'idle',
  versionInfo: null,
  checkedAt: null,
  pending: null,
  downloadPercent: 0,
  error: null,
  installError: null,
});

let deps: UpdateDeps = defaultDeps();
let state: UpdateState = initialState();
let running: Promise<CheckResult | null> | null = null;
let timer: unknown = null;
let progressUnlisten: (() => void) | null = null;
const listeners = new Set<(s: UpdateState) => void>();

const log = (level: 'error' | 'warn' | 'info', message: string, detail?: unknown) =>
  addRuntimeEvent(level, 'update', message, detail);

function set(patch: Partial<UpdateState>): void {
  state = { ...state, ...patch };
  for (const l of [...listeners]) l(state);
}

export function readUpdateState(): UpdateState {
  return state;
}

export function subscribeUpdateState(listener: (s: UpdateState) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function asPending(v: unknown): PendingUpdate | null {
  if (!v || typeof v !== 'object') return null;
  const p = v as Record<string, unknown>;
  if (typeof p.version !== 'string' || typeof p.filePath !== 'string' || !p.version || !p.filePath) return null;
  return {
    version: p.version,
    filePath: p.filePath,
    sha512: typeof p.sha512 === 'string' ? p.sha512 : '',
    signature: typeof p.signature === 'string' ? p.signature : null,
  };
}

async function storePending(p: PendingUpdate | null): Promise<void> {
  await invoke('store_set', { key: 'pendingUpdate', value: p });
}

async function runCheck(): Promise<CheckResult | null> {
  const current = deps.currentVersion();
  if (!isReadableVersion(current)) log('error', 'cannot read the app version, update check skipped');
  set({ phase: 'checking', error: null });
  try {
    const source = deps.source();
    const result = await checkSources(source, deps.official(), current, deps.fetcher);
    set({ versionInfo: result, checkedAt: deps.now() });
    log(result.error ? 'warn' : 'info', 'update check finished', {
      current,
      latest: result.latestVersion,
      hasUpdate: result.hasUpdate,
      error: result.error,
      source: result.sourceUrl,
      configured: source,
    });
    if (result.hasUpdate && result.downloadUrl && result.latestVersion) {
      if (state.pending?.version === result.latestVersion) {
        log('info', 'package for this version is already on disk, not downloading again');
      } else {
        set({ phase: 'downloading', downloadPercent: 0 });
        try {
          const filePath = await invoke<string>('download_update', {
            url: result.downloadUrl,
            sha512: result.sha512,
            signature: result.signature,
            version: result.latestVersion,
            size: result.size,
          });
          const pending: PendingUpdate = {
            version: result.latestVersion,
            filePath,
            sha512: result.sha512 ?? '',
            signature: result.signature,
          };
          await storePending(pending);
          set({ pending, downloadPercent: 100, installError: null });
          log('info', `version ${result.latestVersion} downloaded and ready to install`);
        } catch (e) {
          set({ error: errorText(e) });
          log('warn', 'update download failed', { error: errorText(e) });
        }
      }
    }
    return result;
  } catch (e) {
    set({ error: errorText(e) });
    log('error', 'update check threw', { error: errorText(e) });
    return null;
  } finally {
    if (state.phase === 'checking' || state.phase === 'downloading') set({ phase: 'idle' });
  }
}

/** Runs a check, joining one that is running, and downloads a newer package. */
export async function checkNow(): Promise<CheckResult | null> {
  if (state.phase === 'installing') return state.versionInfo;
  if (!running) running = runCheck().finally(() => (running = null));
  return running;
}

export async function checkForUpdates(): Promise<void> {
  await checkNow();
}

async function reuseStoredPackage(): Promise<void> {
  const pending = asPending(await invoke('store_get', { key: 'pendingUpdate' }));
  if (!pending) return;
  const current = deps.currentVersion();
  if (compareVersions(pending.version, current) <= 0) {
    log('info', 'discarding a pending package that is no longer newer', { pending: pending.version, current });
    await storePending(null);
    return;
  }
  let intact = false;
  try {
    intact =
      (await invoke<boolean>('verify_update_package', {
        filePath: pending.filePath,
        sha512: pending.sha512,
        signature: pending.signature,
        version: pending.version,
      })) === true;
  } catch {
    intact = false;
  }
  if (!intact) {
    log('info', 'previously downloaded package is gone or corrupt, will re-download');
    await storePending(null);
    return;
  }
  log('info', 'reusing a package downloaded earlier', { version: pending.version });
  set({ pending, downloadPercent: 100 });
}

export async function startUpdateService(): Promise<void> {
  const current = deps.currentVersion();
  const channel = deps.source();
  log('info', 'update service starting', { currentVersion: isReadableVersion(current) ? current : '(unreadable)', channel });
  if (channel.replace(/\/+$/, '') !== deps.official().replace(/\/+$/, '')) {
    log('info', 'update source follows a custom server address, not the official channel', { channel, official: deps.official() });
  }
  progressUnlisten ??= subscribe<{ percent?: number }>('update-download-progress', (p) => {
    if (typeof p?.percent === 'number') set({ downloadPercent: p.percent });
  });
  const auto = await invoke<unknown>('store_get', { key: 'autoCheckUpdate' }).catch(() => true);
  if (auto === false) {
    log('warn', 'update checks disabled by the autoCheckUpdate setting');
    return;
  }
  await reuseStoredPackage().catch((e: unknown) => log('warn', 'pending package unreadable', { error: errorText(e) }));
  void checkForUpdates();
  if (timer === null) timer = deps.setInterval(() => void checkForUpdates(), CHECK_INTERVAL_MS);
}

export function stopUpdateService(): void {
  if (timer !== null) deps.clearInterval(timer);
  timer = null;
  progressUnlisten?.();
  progressUnlisten = null;
}

export async function installPendingUpdate(): Promise<void> {
  const pending = state.pending;
  if (!pending || state.phase === 'installing') return;
  if (!deps.recorderIdle()) {
    set({ error: 'update.finishRecording', installError: 'update.finishRecording' });
    return;
  }
  set({ phase: 'installing', error: null, installError: null });
  try {
    await invoke('install_downloaded_update', { filePath: pending.filePath, relaunch: true });
  } catch (e) {
    set({ phase: 'idle', error: errorText(e), installError: errorText(e) });
    log('error', 'failed to launch the installer', { error: errorText(e) });
  }
}

export async function clearPendingUpdate(): Promise<void> {
  await storePending(null);
  set({ pending: null });
}

/** Forgets the pending package and the last check, as after a change of update source. */
export async function resetUpdateState(): Promise<void> {
  if (state.phase === 'installing') return;
  set({ pending: null, versionInfo: null, checkedAt: null, downloadPercent: 0, error: null, installError: null });
  await storePending(null);
}

/** Tests: fresh state with the given collaborators. */
export function configureUpdateServiceForTests(overrides: Partial<UpdateDeps>): void {
  stopUpdateService();
  deps = { ...defaultDeps(), ...overrides };
  state = initialState();
  running = null;
  listeners.clear();
}
