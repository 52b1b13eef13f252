// Per-run level statistics of the captured 16 kHz frames: the summary sent
// with the stop command and the evidence that a run was silent.

import type { LevelSummary } from './types';

const round = (v: number, digits: number) => Math.round(v * 10 ** digits) / 10 ** digits;

export class MicLevelMonitor {
  private rmsSum = 0;
  private peakRms = 0;
  private peakAmplitude = 0;
  private silentFrames = 0;
  private totalFrames = 0;

  resetLevels(): void {
    this.rmsSum = this.peakRms = this.peakAmplitude = this.silentFrames = this.totalFrames = 0;
  }

  onFrame(frame: Int16Array): void {
    if (frame.length === 0) return;
    let sum = 0;
    let peak = 0;
    for (let i = 0; i < frame.length; i++) {
      const s = frame[i];
      sum += s * s;
      const a = Math.abs(s);
      if (a > peak) peak = a;
    }
    const rms = Math.sqrt(sum / frame.length) / 32768;
    this.totalFrames += 1;
    this.rmsSum += rms;
    this.peakRms = Math.max(this.peakRms, rms);
    this.peakAmplitude = Math.max(this.peakAmplitude, peak / 32768);
    if (rms < 0.01) this.silentFrames += 1;
  }

  summary(): LevelSummary | null {
    if (this.totalFrames === 0) return null;
    return {
      avgRms: round(this.rmsSum / this.totalFrames, 4),
      peakRms: round(this.peakRms, 4),
      peakAmplitude: round(this.peakAmplitude, 4),
      silenceRatio: round(this.silentFrames / this.totalFrames, 3),
      totalFrames: this.totalFrames,
    };
  }

  roundedPeakAmplitude(): number {
    return round(this.peakAmplitude, 4);
  }

  /** At least one frame, a peak under 0.01 and more than 99.5 % silent frames. */
  hasSilenceEvidence(): boolean {
    return this.totalFrames > 0 && this.peakAmplitude < 0.01 && this.silentFrames / this.totalFrames > 0.995;
  }
}
