// Playing saved recordings in the configuration window: one at a time, so
// starting one pauses the one that played before.

import { readAudioFileBytes } from '../bridge';

export const PLAYBACK_RATES = [0.75, 1, 1.5, 2, 2.5] as const;

/** The recording's bytes as an object URL of type audio/wav; null when there is nothing to play. */
export async function recordingObjectUrl(filePath: string): Promise<string | null> {
  const bytes = await readAudioFileBytes(filePath);
  if (!bytes) return null;
  return URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'audio/wav' }));
}

let playing: HTMLAudioElement | null = null;

/** Marks `audio` as the one playing, pausing any other. */
export function claimPlayback(audio: HTMLAudioElement): void {
  if (playing && playing !== audio) playing.pause();
  playing = audio;
}

export function releasePlayback(audio: HTMLAudioElement): void {
  if (playing === audio) playing = null;
}
