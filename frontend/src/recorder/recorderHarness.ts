// Fakes around one RecorderController for its tests: a scripted bridge, a
// capture that delivers audio on demand, a provider the test answers, and
// the recording overlay.

import { installFakeBridge, type FakeBridge } from '../bridge/fake';
import { installCleanupServices } from './recorderServices';
import type { AudioCaptureApi, CaptureResult } from './capture';
import { OverlayService } from '../overlay/overlayService';
import { RecorderController } from './recorderController';
import { RECORDER_TIMINGS } from './timeouts';
import type { ProviderCallbacks, RunStartOptions, StopOptions, TranscriptionProvider, WorkMode } from './types';

export class FakeCapture implements AudioCaptureApi {
  opened = 0;
  stopped = 0;
  deviceIds: string[] = [];
  openDelayMs = 0;
  failWith: Error | null = null;
  private onChunk: ((c: Uint8Array) => void) | null = null;
  private onFrame: ((f: Int16Array) => void) | null = null;

  async open(id: string, onChunk: (c: Uint8Array) => void, onFrame: (f: Int16Array) => void): Promise<CaptureResult> {
    if (this.openDelayMs) await new Promise((r) => setTimeout(r, this.openDelayMs));
    if (this.failWith) throw this.failWith;
    this.opened += 1;
    this.deviceIds.push(id);
    this.onChunk = onChunk;
    this.onFrame = onFrame;
    return { deviceId: 'mic', groupId: '', label: 'Mic' };
  }

  async stop(): Promise<void> {
    this.stopped += 1;
    this.onChunk = this.onFrame = null;
  }

  /** Delivers `seconds` of a quiet tone in 40 ms frames. */
  feed(seconds: number, amplitude = 3000): void {
    const frames = Math.round(seconds / 0.04);
    for (let i = 0; i < frames; i++) {
      const frame = new Int16Array(640).map((_, j) => (j % 2 ? amplitude : -amplitude));
      this.onFrame?.(frame);
      this.onChunk?.(new Uint8Array(frame.buffer));
    }
  }
}

export class FakeProvider implements TranscriptionProvider {
  ready = true;
  callbacks: ProviderCallbacks = {};
  starts: RunStartOptions[] = [];
  stops: StopOptions[] = [];
  cancels = 0;
  audioBytes = 0;
  stopAccepted = true;
  constructor(readonly mode: WorkMode = 'server') {}
  async connect(callbacks: ProviderCallbacks) {
    this.callbacks = callbacks;
  }
  start(options: RunStartOptions) {
    this.starts.push(options);
    return true;
  }
  sendAudio(chunk: Uint8Array) {
    this.audioBytes += chunk.byteLength;
  }
  stop(options: StopOptions) {
    this.stops.push(options);
    return this.stopAccepted;
  }
  cancel() {
    this.cancels += 1;
  }
  disconnect() {}
  isReady() {
    return this.ready;
  }
}

export interface Harness {
  bridge: FakeBridge;
  store: Map<string, unknown>;
  history: Array<Record<string, unknown>>;
  savedWavs: string[];
  deletedFiles: string[];
  capture: FakeCapture;
  provider: FakeProvider;
  overlay: RecordedOverlay;
  recorder: RecorderController;
  escapeModes: Array<[string, number]>;
  flush(): Promise<void>;
  /** Settles promise chains on virtual time. */
  advance(ms: number): Promise<void>;
}

export interface OverlayCall {
  op: string;
  args: unknown[];
}

export type RecordedOverlay = OverlayService & { calls: OverlayCall[]; last(op: string): OverlayCall | undefined };

/** The real overlay service, with every call the recorder makes on it noted in order. */
function recordCalls(service: OverlayService): RecordedOverlay {
  const calls: OverlayCall[] = [];
  const last = (op: string) => calls.filter((c) => c.op === op).at(-1);
  return new Proxy(service, {
    get(target, prop) {
      if (prop === 'calls') return calls;
      if (prop === 'last') return last;
      const value: unknown = Reflect.get(target, prop, target);
      if (typeof value !== 'function') return value;
      return (...args: unknown[]) => {
        calls.push({ op: String(prop), args });
        return (value as (...a: unknown[]) => unknown).apply(target, args);
      };
    },
  }) as RecordedOverlay;
}

export async function makeHarness(
  advanceTimers: (ms: number) => Promise<unknown>,
  settings: Record<string, unknown> = {},
  /** The real recognition paths instead of the scripted provider. */
  providerFor?: (mode: WorkMode) => TranscriptionProvider,
): Promise<Harness> {
  const bridge = installFakeBridge();
  const store = new Map<string, unknown>(Object.entries(settings));
  const history: Array<Record<string, unknown>> = [];
  const savedWavs: string[] = [];
  const deletedFiles: string[] = [];
  const escapeModes: Array<[string, number]> = [];
  const key = (a: unknown) => (a as { key: string }).key;
  bridge
    .handle('store_get', (a) => store.get(key(a)) ?? null)
    .handle('store_set', (a) => void store.set(key(a), (a as { value: unknown }).value))
    .answer('get_client_runtime_info', { userId: 'u' })
    .answer('get_recording_context', { appContext: { processName: 'notepad.exe', windowTitle: 'Notes' }, probe: { editable: true, hwnd: '5', probeId: 1 } })
    .answer('paste_text', { ok: true, strategy: 'wm_paste' })
    .handle('set_escape_action_mode', (a) => void escapeModes.push([(a as { mode: string }).mode, (a as { token: number }).token]))
    .handle('history_add', (a) => void history.push((a as { record: Record<string, unknown> }).record))
    .handle('history_delete', (a) => {
      const id = (a as { id: string }).id;
      const i = history.findIndex((r) => r.id === id);
      if (i >= 0) history.splice(i, 1);
    })
    .handle('delete_audio_file', (a) => void deletedFiles.push((a as { filePath: string }).filePath))
    .handle('save_pcm_as_wav_raw', () => {
      const path = `/rec/${savedWavs.length + 1}.wav`;
      savedWavs.push(path);
      return path;
    })
    .answer('present_overlay', null)
    .answer('update_overlay_state', null)
    .answer('hide_overlay', null)
    .answer('set_card_hotkeys', null)
    .answer('mute_system_output', null)
    .answer('restore_system_output', null);
  installCleanupServices();
  const capture = new FakeCapture();
  const provider = new FakeProvider();
  const overlay = recordCalls(new OverlayService({ readyTone: { play: () => undefined } }));
  const recorder = new RecorderController({ providerFor: providerFor ?? (() => provider), capture, overlay, timings: RECORDER_TIMINGS });
  const flush = async () => {
    await advanceTimers(0);
  };
  await recorder.init();
  await flush();
  return { bridge, store, history, savedWavs, deletedFiles, capture, provider, overlay, recorder, escapeModes, flush, advance: async (ms) => void (await advanceTimers(ms)) };
}
