/** A record id: wall-clock milliseconds in base 36 and four random base-36 characters (also the WAV's file name). */
export function newRecordId(now = Date.now()): string {
  return now.toString(36) + Math.random().toString(36).slice(2, 6).padEnd(4, '0');
}
