// 16 kHz mono signed 16-bit PCM from whatever rate the audio context runs at.
//
// The resampler and the int16 conversion run inside the audio worklet, whose
// source is built from these very functions (`pcmProcessorSource`), so they
// must stay self-contained: no imports, no module-level names, no class
// fields (a bundler may turn those into helper calls the worklet lacks).

export const TARGET_SAMPLE_RATE = 16000;

/**
 * Linear interpolation with a carried tail and fractional phase, so no input
 * sample is lost or used twice across blocks: 128-frame blocks at 48 kHz give
 * 42, 43, 43 samples, and one second gives exactly 16,000.
 */
export class LinearResampler {
  ratio: number;
  tail: Float32Array;
  phase: number;

  constructor(inputRate: number, targetRate: number) {
    this.ratio = inputRate / targetRate;
    this.tail = new Float32Array(0);
    this.phase = 0;
  }

  reset(): void {
    this.tail = new Float32Array(0);
    this.phase = 0;
  }

  process(block: Float32Array): Float32Array {
    const merged = new Float32Array(this.tail.length + block.length);
    merged.set(this.tail, 0);
    merged.set(block, this.tail.length);
    if (Math.abs(this.ratio - 1) < 0.0001) {
      this.tail = new Float32Array(0);
      this.phase = 0;
      return merged;
    }
    const available = merged.length - this.phase;
    const outLen = Math.floor(available / this.ratio);
    if (outLen <= 0) {
      this.tail = merged;
      return new Float32Array(0);
    }
    const out = new Float32Array(outLen);
    const last = merged.length - 1;
    for (let i = 0; i < outLen; i++) {
      const pos = this.phase + i * this.ratio;
      const i0 = Math.floor(pos);
      const i1 = Math.min(i0 + 1, last);
      const frac = pos - i0;
      out[i] = merged[i0] * (1 - frac) + merged[i1] * frac;
    }
    const consumed = this.phase + outLen * this.ratio;
    const keepFrom = Math.floor(consumed);
    this.phase = consumed - keepFrom;
    this.tail = keepFrom < merged.length ? merged.slice(keepFrom) : new Float32Array(0);
    return out;
  }
}

/** Clips to -1..1; negative samples scale by 32,768, others by 32,767, truncated toward zero. */
export function floatToInt16(samples: Float32Array): Int16Array {
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    out[i] = Math.trunc(s < 0 ? s * 32768 : s * 32767);
  }
  return out;
}

/** Root mean square of the clipped samples. */
export function blockRms(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    sum += s * s;
  }
  return Math.sqrt(sum / samples.length);
}

/** The bytes of an int16 frame as a chunk (the platform is little-endian, as the wire format is). */
export function frameBytes(frame: Int16Array): Uint8Array {
  return new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength);
}

/** The source of the "pcm-processor" worklet, carrying the functions above. */
export function pcmProcessorSource(): string {
  return `
const LinearResampler = (${LinearResampler.toString()});
const floatToInt16 = (${floatToInt16.toString()});
const blockRms = (${blockRms.toString()});
class PCMProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const opts = (options && options.processorOptions) || {};
    this.targetRate = opts.targetRate || ${TARGET_SAMPLE_RATE};
    const scopeRate = typeof sampleRate === 'number' ? sampleRate : 48000;
    this.resampler = new LinearResampler(opts.inputRate || scopeRate, this.targetRate);
  }
  process(inputs) {
    const input = inputs[0];
    const block = input && input[0];
    if (!block || block.length === 0) return true;
    const rms = blockRms(block);
    const out = this.resampler.process(block);
    if (out.length === 0) {
      this.port.postMessage({ rms, sampleRate: this.targetRate });
      return true;
    }
    const pcm = floatToInt16(out);
    this.port.postMessage({ pcm, rms, sampleRate: this.targetRate }, [pcm.buffer]);
    return true;
  }
}
registerProcessor('pcm-processor', PCMProcessor);
`;
}
