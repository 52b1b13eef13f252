// Reading the companion server's update manifest. The package must come
// from the server that published the manifest: a download address on any
// other origin is refused before anything is fetched.

import { compareVersions } from './versions';

export const UPDATE_PLATFORM = 'linux/x64';
const MANIFEST_TIMEOUT_MS = 10_000;

export interface CheckResult {
  hasUpdate: boolean;
  currentVersion: string;
  latestVersion: string | null;
  downloadUrl: string | null;
  releaseDate: string | null;
  sha512: string | null;
  /** Ed25519 signature naming the product, version, file name and digest; checked by the native layer. */
  signature: string | null;
  /** The package's size in bytes, when the manifest gives it: no more is downloaded. */
  size: number | null;
  error: string | null;
  sourceUrl: string;
}

export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function resolveDownloadPath(source: string, path: unknown): string | null {
  if (typeof path !== 'string' || !path.startsWith('/') || path.startsWith('//')) return null;
  try {
    const base = new URL(source);
    const url = new URL(path, base);
    return url.origin === base.origin ? url.href : null;
  } catch {
    return null;
  }
}

export async function readManifest(source: string, current: string, fetcher: Fetcher = fetch): Promise<CheckResult> {
  const result: CheckResult = {
    hasUpdate: false,
    currentVersion: current,
    latestVersion: null,
    downloadUrl: null,
    releaseDate: null,
    sha512: null,
    signature: null,
    size: null,
    error: null,
    sourceUrl: source,
  };
  try {
    const base = source.replace(/\/+$/, '');
    const res = await fetcher(`${base}/api/desktop-updates/${UPDATE_PLATFORM}/manifest`, {
      cache: 'no-store',
      signal: AbortSignal.timeout(MANIFEST_TIMEOUT_MS),
    });
    if (!res.ok) {
      result.error = res.status === 404 ? null : `HTTP ${res.status}`;
      return result;
    }
    const body = (await res.json()) as Record<string, unknown>;
    const version = text(body.version);
    if (version === null) return result;
    result.latestVersion = version;
    result.releaseDate = text(body.releaseDate);
    result.sha512 = text(body.sha512);
    result.signature = text(body.signature);
    result.size = Number.isSafeInteger(body.size) && (body.size as number) >= 0 ? (body.size as number) : null;
    const download = resolveDownloadPath(base, body.download_path);
    if (download === null) result.error = 'manifest download_path is not on this server';
    result.downloadUrl = download;
    result.hasUpdate = compareVersions(version, current) > 0;
  } catch (error) {
    result.error = error instanceof Error ? error.message : String(error);
    result.latestVersion = null;
  }
  return result;
}

/** The configured server first; the built-in one when the first gave no version. */
export async function checkSources(source: string, official: string, current: string, fetcher: Fetcher = fetch): Promise<CheckResult> {
  const first = await readManifest(source, current, fetcher);
  if (first.latestVersion !== null || source.replace(/\/+$/, '') === official.replace(/\/+$/, '')) return first;
  const second = await readManifest(official, current, fetcher);
  return second.latestVersion !== null ? second : first;
}
