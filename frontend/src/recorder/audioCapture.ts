// Microphone capture in the page: getUserMedia into an AudioContext, the
// "pcm-processor" worklet resampling to 16 kHz, and a ScriptProcessor
// fallback when the worklet cannot load or stays silent. One capture at a
// time; opening releases any leftover first.

import { addRuntimeEvent } from '../debug/debugLog';
import type { AudioCaptureApi, CaptureResult } from './capture';
import { LinearResampler, TARGET_SAMPLE_RATE, blockRms, floatToInt16, frameBytes, pcmProcessorSource } from './pcm';

export const CAPTURE_TIMINGS = { moduleWatchdogMs: 1500, silentWorkletMs: 800, moduleLoadTimeoutMs: 3000 };

const log = (level: 'info' | 'warn' | 'error', message: string, detail?: unknown) => addRuntimeEvent(level, 'audio', message, detail);

type ContextCtor = new (options?: AudioContextOptions & { sinkId?: unknown }) => AudioContext;

function createContext(): AudioContext {
  const Ctor = (globalThis.AudioContext ?? (globalThis as { webkitAudioContext?: ContextCtor }).webkitAudioContext) as ContextCtor | undefined;
  if (!Ctor) throw new Error('Current browser does not support AudioContext');
  const attempts: Array<Record<string, unknown> | undefined> = [
    { latencyHint: 'interactive', sampleRate: TARGET_SAMPLE_RATE, sinkId: { type: 'none' } },
    { latencyHint: 'interactive', sampleRate: TARGET_SAMPLE_RATE },
    { latencyHint: 'interactive', sinkId: { type: 'none' } },
    { latencyHint: 'interactive' },
    undefined,
  ];
  for (const options of attempts) {
    try {
      return options ? new Ctor(options as AudioContextOptions) : new Ctor();
    } catch {
      // the next, plainer set
    }
  }
  throw new Error('Current browser does not support AudioContext');
}

function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} timed out`)), ms);
    promise.then((v) => (clearTimeout(timer), resolve(v)), (e: unknown) => (clearTimeout(timer), reject(e)));
  });
}

async function loadProcessor(context: AudioContext): Promise<boolean> {
  const source = pcmProcessorSource();
  const dataUrl = `data:text/javascript;base64,${btoa(source)}`;
  try {
    await withTimeout(context.audioWorklet.addModule(dataUrl), CAPTURE_TIMINGS.moduleLoadTimeoutMs, 'worklet module');
    return true;
  } catch {
    const blobUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    try {
      await withTimeout(context.audioWorklet.addModule(blobUrl), CAPTURE_TIMINGS.moduleLoadTimeoutMs, 'worklet module');
      return true;
    } catch {
      return false;
    } finally {
      URL.revokeObjectURL(blobUrl);
    }
  }
}

export class BrowserAudioCapture implements AudioCaptureApi {
  private context: AudioContext | null = null;
  private worklet: AudioWorkletNode | null = null;
  private scriptNode: ScriptProcessorNode | null = null;
  private stream: MediaStream | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private onChunk: ((chunk: Uint8Array) => void) | null = null;
  private onFrame: ((frame: Int16Array) => void) | null = null;
  private usingFallback = false;
  private receivedPcm = false;
  private firstRmsLogged = false;
  private timers: Array<ReturnType<typeof setTimeout>> = [];

  async open(deviceId: string, onChunk: (c: Uint8Array) => void, onFrame: (f: Int16Array) => void, noiseSuppression = true): Promise<CaptureResult> {
    if (this.context || this.worklet || this.stream) {
      log('warn', 'startCapture cleaned up stale state');
      await this.stop();
    }
    this.onChunk = onChunk;
    this.onFrame = onFrame;
    this.usingFallback = this.receivedPcm = this.firstRmsLogged = false;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: {
          channelCount: 1, echoCancellation: false, noiseSuppression, autoGainControl: false,
          ...(deviceId ? { deviceId: { exact: deviceId } } : {}),
        },
      });
      this.stream = stream;
      const track = stream.getAudioTracks()[0];
      const settings = track?.getSettings?.() ?? {};
      const result: CaptureResult = {
        deviceId: settings.deviceId || deviceId || '', groupId: settings.groupId || '', label: track?.label ?? '',
      };
      log('info', 'Microphone capture started', {
        requestedDeviceId: deviceId || 'default', trackLabel: result.label, trackMuted: track?.muted,
        trackEnabled: track?.enabled, trackReadyState: track?.readyState, trackSettings: settings,
      });
      const context = createContext();
      this.context = context;
      log('info', context.sampleRate === TARGET_SAMPLE_RATE ? 'AudioContext is natively 16 kHz; resampling skipped' : 'AudioContext is not 16 kHz; using linear resampling');
      const source = context.createMediaStreamSource(stream);
      this.source = source;
      this.after(CAPTURE_TIMINGS.moduleWatchdogMs, () => {
        if (!this.usingFallback && this.context === context && this.source === source && !this.worklet) {
          log('warn', 'AudioWorklet timed out; switching to ScriptProcessorNode fallback');
          this.startFallback();
        }
      });
      const loaded = await loadProcessor(context);
      if (context.state === 'suspended') await context.resume().catch(() => undefined);
      if (this.context !== context) throw new Error('audio capture stopped while opening');
      if (!loaded) {
        if (!this.usingFallback) this.startFallback();
        return result;
      }
      if (this.usingFallback) return result;
      const node = new AudioWorkletNode(context, 'pcm-processor', {
        numberOfInputs: 1, numberOfOutputs: 0,
        processorOptions: { targetRate: TARGET_SAMPLE_RATE, inputRate: context.sampleRate },
      });
      this.worklet = node;
      let heard = false;
      node.port.onmessage = (event: MessageEvent<{ pcm?: Int16Array; rms?: number }>) => {
        heard = true;
        const { pcm, rms } = event.data ?? {};
        if (typeof rms === 'number' && !this.firstRmsLogged) {
          this.firstRmsLogged = true;
          log('info', 'First RMS received', { rms, sampleRate: TARGET_SAMPLE_RATE });
        }
        if (pcm && pcm.length > 0) this.deliver(pcm, '');
      };
      log('info', 'AudioContext ready', {
        contextState: context.state, inputSampleRate: context.sampleRate, targetSampleRate: TARGET_SAMPLE_RATE,
        ratio: Math.round((context.sampleRate / TARGET_SAMPLE_RATE) * 10_000) / 10_000,
      });
      source.connect(node);
      this.after(CAPTURE_TIMINGS.silentWorkletMs, () => {
        if (!heard && !this.usingFallback && this.worklet === node) {
          log('warn', 'AudioWorklet was silent; switching to ScriptProcessorNode fallback');
          this.startFallback();
        }
      });
      return result;
    } catch (error) {
      await this.stop();
      log('error', 'Failed to start microphone capture', { requestedDeviceId: deviceId, error: String(error) });
      throw error;
    }
  }

  private after(ms: number, fn: () => void): void {
    this.timers.push(setTimeout(fn, ms));
  }

  private deliver(pcm: Int16Array, tag: string): void {
    if (!this.receivedPcm) {
      this.receivedPcm = true;
      let peak = 0;
      for (const s of pcm) peak = Math.max(peak, Math.abs(s));
      log('info', `First PCM frame received${tag}`, { samples: pcm.length, peak, byteLength: pcm.byteLength, sampleRate: TARGET_SAMPLE_RATE });
    }
    this.onFrame?.(pcm);
    this.onChunk?.(frameBytes(pcm));
  }

  private startFallback(): void {
    const context = this.context;
    const source = this.source;
    if (!context || !source) return;
    this.usingFallback = true;
    if (this.worklet) {
      try {
        this.worklet.disconnect();
      } catch {
        // not connected
      }
      this.worklet = null;
    }
    const resampler = new LinearResampler(context.sampleRate, TARGET_SAMPLE_RATE);
    const node = context.createScriptProcessor(4096, 1, 1);
    node.onaudioprocess = (event) => {
      const input = event.inputBuffer.getChannelData(0);
      if (!this.firstRmsLogged) {
        this.firstRmsLogged = true;
        log('info', 'First RMS received (ScriptProcessor)', { rms: blockRms(input) });
      }
      const out = resampler.process(input);
      if (out.length > 0) this.deliver(floatToInt16(out), ' (ScriptProcessor)');
    };
    source.connect(node);
    node.connect(context.destination);
    this.scriptNode = node;
    log('info', 'ScriptProcessorNode fallback activated', {
      bufferSize: 4096, inputSampleRate: context.sampleRate, targetSampleRate: TARGET_SAMPLE_RATE,
    });
  }

  async stop(): Promise<void> {
    log('info', 'Capture stop summary', {
      contextSampleRate: this.context?.sampleRate, actualSampleRate: TARGET_SAMPLE_RATE, targetSampleRate: TARGET_SAMPLE_RATE,
      usingFallback: this.usingFallback, receivedPcm: this.receivedPcm,
    });
    for (const timer of this.timers.splice(0)) clearTimeout(timer);
    for (const node of [this.worklet, this.scriptNode, this.source]) {
      try {
        if (node && 'port' in node) (node as AudioWorkletNode).port.onmessage = null;
        node?.disconnect();
      } catch {
        // already released
      }
    }
    if (this.scriptNode) this.scriptNode.onaudioprocess = null;
    this.worklet = this.scriptNode = this.source = null;
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    const context = this.context;
    this.context = null;
    if (context && context.state !== 'closed') await context.close().catch(() => undefined);
    this.onChunk = this.onFrame = null;
  }
}
