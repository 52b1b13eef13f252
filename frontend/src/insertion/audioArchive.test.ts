import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { AudioArchive } from './audioArchive';

const pcm = [new Uint8Array(3200)];

describe('AudioArchive', () => {
  let bridge: FakeBridge;
  let releases: Array<() => void>;
  let deleted: string[];
  beforeEach(() => {
    bridge = installFakeBridge();
    releases = [];
    deleted = [];
    let n = 0;
    bridge
      .answer('store_get', null)
      .handle('save_pcm_as_wav_raw', () => {
        const path = `/rec/${++n}.wav`;
        return new Promise((resolve) => releases.push(() => resolve(path)));
      })
      .handle('delete_audio_file', (a) => void deleted.push((a as { filePath: string }).filePath))
      .answer('history_update', null);
  });
  afterEach(() => {
    uninstallFakeBridge();
    vi.useRealTimers();
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('never evicts a recording still being saved; an evicted finished one loses its file', async () => {
    const archive = new AudioArchive();
    archive.begin(1, pcm);
    await settle();
    for (let run = 2; run <= 9; run++) archive.begin(run, pcm);
    await settle();
    // Nine entries, none saved yet: all kept.
    expect(archive.has(1)).toBe(true);
    releases[0]();
    await settle();
    archive.begin(10, pcm);
    await settle();
    expect(archive.has(1)).toBe(false);
    expect(deleted).toEqual(['/rec/1.wav']);
    expect(archive.has(2)).toBe(true);
  });

  it('removes the file of a discarded run when its save lands later', async () => {
    const archive = new AudioArchive();
    archive.begin(1, pcm);
    await settle();
    archive.discard(1);
    expect(deleted).toEqual([]);
    releases[0]();
    await settle();
    await settle();
    expect(deleted).toEqual(['/rec/1.wav']);
    await expect(archive.take(1)).resolves.toBeNull();
  });

  it('writes history without the path after 30 s and attaches it when the save lands', async () => {
    vi.useFakeTimers();
    const attached: number[] = [];
    const archive = new AudioArchive((runId) => attached.push(runId));
    archive.begin(4, pcm);
    await vi.advanceTimersByTimeAsync(0);
    const taken = archive.take(4);
    await vi.advanceTimersByTimeAsync(30_000);
    const artifact = await taken;
    expect(artifact).toMatchObject({ pendingLate: true });
    releases[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf('history_update')).toEqual([{ id: artifact!.recordId, patch: { audioFilePath: '/rec/1.wav' } }]);
    expect(attached).toEqual([4]);
  });
});
