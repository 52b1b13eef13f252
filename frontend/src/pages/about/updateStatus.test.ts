import { describe, expect, it } from 'vitest';
import type { UpdateState } from '../../update/updateService';
import { updateStatus } from './UpdateSection';

const t = ((key: string, params?: Record<string, unknown>) => (params ? `${key} ${JSON.stringify(params)}` : key)) as never;
const base: UpdateState = {
  phase: 'idle',
  versionInfo: null,
  checkedAt: null,
  pending: null,
  downloadPercent: 0,
  error: null,
  installError: null,
};
const info = (hasUpdate: boolean, error: string | null = null) => ({
  hasUpdate,
  currentVersion: '0.2.5',
  latestVersion: '0.3.0',
  downloadUrl: null,
  releaseDate: null,
  sha512: null,
  signature: null,
  size: null,
  error,
  sourceUrl: 's',
});
const pending = { version: '0.3.0', filePath: '/p', sha512: 'S', signature: 'G' };

describe('About update status', () => {
  it.each<[string, Partial<UpdateState>, string | null]>([
    ['nothing before the first check', {}, null],
    ['installing wins', { phase: 'installing', pending }, 'about.installing'],
    ['a waiting package beats a running check', { phase: 'checking', pending }, 'about.downloaded {"version":"0.3.0"}'],
    ['checking', { phase: 'checking' }, 'about.checking'],
    ['downloading', { phase: 'downloading', checkedAt: 1, versionInfo: info(true), downloadPercent: 41.6 }, 'about.downloading {"version":"0.3.0","percent":42}'],
    ['failed', { checkedAt: 1, versionInfo: info(false, 'HTTP 500') }, 'about.checkFailed'],
    ['available', { checkedAt: 1, versionInfo: info(true) }, 'about.updateAvailable {"version":"0.3.0"}'],
    ['up to date', { checkedAt: 1, versionInfo: info(false) }, 'about.upToDate'],
  ])('%s', (_name, patch, expected) => expect(updateStatus({ ...base, ...patch }, t)).toBe(expected));
});
