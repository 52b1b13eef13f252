// The short tone that tells the user the microphone is open. One audio
// context is kept for the page and suspended between tones, so the audio
// device is not held open while nobody dictates.

export interface ToneContext {
  readonly state: string;
  readonly currentTime: number;
  readonly destination: unknown;
  resume(): Promise<void>;
  suspend(): Promise<void>;
  createOscillator(): {
    type: string;
    frequency: { value: number };
    connect(node: unknown): unknown;
    start(when?: number): void;
    stop(when?: number): void;
    onended: (() => void) | null;
  };
  createGain(): {
    gain: { setValueAtTime(v: number, t: number): unknown; exponentialRampToValueAtTime(v: number, t: number): unknown };
    connect(node: unknown): unknown;
  };
}

export type ToneContextFactory = () => ToneContext | null;

const FREQUENCY_HZ = 880;
const LENGTH_SEC = 0.15;

function browserContext(): ToneContext | null {
  const Ctor = (globalThis as { AudioContext?: new () => ToneContext }).AudioContext;
  return Ctor ? new Ctor() : null;
}

export class ReadyTone {
  private context: ToneContext | null = null;
  private playing = 0;

  constructor(private readonly makeContext: ToneContextFactory = browserContext) {}

  play(): void {
    try {
      if (!this.context || this.context.state === 'closed') this.context = this.makeContext();
      const ctx = this.context;
      if (!ctx) return;
      if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
      const oscillator = ctx.createOscillator();
      const gain = ctx.createGain();
      oscillator.type = 'sine';
      oscillator.frequency.value = FREQUENCY_HZ;
      const now = ctx.currentTime;
      gain.gain.setValueAtTime(0.2, now);
      gain.gain.exponentialRampToValueAtTime(0.001, now + LENGTH_SEC);
      oscillator.connect(gain);
      gain.connect(ctx.destination);
      this.playing += 1;
      oscillator.onended = () => {
        this.playing = Math.max(0, this.playing - 1);
        if (this.playing === 0 && ctx.state === 'running') void ctx.suspend().catch(() => undefined);
      };
      oscillator.start(now);
      oscillator.stop(now + LENGTH_SEC);
    } catch {
      // A missing or refused audio device must not disturb the dictation.
    }
  }
}
