import { describe, expect, it } from 'vitest';
import { LinearResampler, floatToInt16, pcmProcessorSource } from './pcm';

function sine(rate: number, seconds: number, freq = 440): Float32Array {
  const out = new Float32Array(Math.round(rate * seconds));
  for (let i = 0; i < out.length; i++) out[i] = 0.5 * Math.sin((2 * Math.PI * freq * i) / rate);
  return out;
}

describe('LinearResampler', () => {
  it('turns 48 kHz render blocks into 42/43/43 samples and exactly 16,000 a second', () => {
    const r = new LinearResampler(48000, 16000);
    const input = sine(48000, 1);
    const sizes: number[] = [];
    for (let off = 0; off < input.length; off += 128) sizes.push(r.process(input.subarray(off, off + 128)).length);
    expect(sizes.slice(0, 6)).toEqual([42, 43, 43, 42, 43, 43]);
    expect(sizes.reduce((a, b) => a + b, 0)).toBe(16000);
  });

  it('interpolates the same signal whatever the block size', () => {
    const input = sine(44100, 0.5, 300);
    const whole = new LinearResampler(44100, 16000).process(input);
    const r = new LinearResampler(44100, 16000);
    const pieces: number[] = [];
    for (let off = 0; off < input.length; off += 97) pieces.push(...r.process(input.subarray(off, off + 97)));
    // The carried phase may round the very last sample either way.
    expect(Math.abs(pieces.length - whole.length)).toBeLessThanOrEqual(1);
    for (let i = 0; i < Math.min(whole.length, pieces.length); i++) expect(pieces[i]).toBeCloseTo(whole[i], 5);
    // Each output is the straight line between its neighbours in the input.
    const t = 1000 * (44100 / 16000);
    const i0 = Math.floor(t);
    expect(whole[1000]).toBeCloseTo(input[i0] * (1 - (t - i0)) + input[i0 + 1] * (t - i0), 5);
  });

  it('passes a 16 kHz context through unchanged (ratio within 1e-4)', () => {
    const r = new LinearResampler(16000.5, 16000);
    const block = sine(16000, 0.008);
    const out = r.process(block);
    expect(Array.from(out)).toEqual(Array.from(block));
    expect(r.tail.length).toBe(0);
  });

  it('keeps a block too short for one output as the tail', () => {
    const r = new LinearResampler(48000, 16000);
    expect(r.process(new Float32Array([0.1, 0.2])).length).toBe(0);
    expect(r.process(new Float32Array([0.3, 0.4])).length).toBe(1);
  });
});

describe('floatToInt16', () => {
  it.each([
    [1.0, 32767],
    [-1.0, -32768],
    [2.5, 32767],
    [-3, -32768],
    [0.5, 16383],
    [-0.5, -16384],
    [0.00001, 0],
  ])('%f becomes %i', (input, expected) => {
    expect(floatToInt16(new Float32Array([input]))[0]).toBe(expected);
  });
});

describe('pcm-processor source', () => {
  it('runs as a worklet and posts 16-bit frames with the level', () => {
    const posted: Array<{ pcm?: Int16Array; rms: number; sampleRate: number }> = [];
    let registered: (new (options: unknown) => { process(inputs: Float32Array[][]): boolean }) | null = null;
    class AudioWorkletProcessor {
      port = { postMessage: (msg: { pcm?: Int16Array; rms: number; sampleRate: number }) => posted.push(msg) };
    }
    new Function('AudioWorkletProcessor', 'registerProcessor', 'sampleRate', pcmProcessorSource())(
      AudioWorkletProcessor,
      (name: string, ctor: typeof registered) => {
        expect(name).toBe('pcm-processor');
        registered = ctor;
      },
      48000,
    );
    const node = new registered!({ processorOptions: { targetRate: 16000, inputRate: 48000 } });
    const block = new Float32Array(128).fill(1);
    node.process([[block]]);
    node.process([[]]);
    expect(posted).toHaveLength(1);
    expect(posted[0].pcm).toBeInstanceOf(Int16Array);
    expect(posted[0].pcm!.length).toBe(42);
    expect(posted[0].pcm![0]).toBe(32767);
    expect(posted[0].rms).toBeCloseTo(1);
    expect(posted[0].sampleRate).toBe(16000);
  });
});
