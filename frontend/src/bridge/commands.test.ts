import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from './index';
import { clearRuntimeEvents, getRuntimeEvents } from '../debug/debugLog';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from './fake';
import { framedBody } from './framing';

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  clearRuntimeEvents();
});
afterEach(() => {
  uninstallFakeBridge();
  vi.restoreAllMocks();
});

function readFrame(body: Uint8Array): { header: unknown; bytes: number[] } {
  const n = new DataView(body.buffer, body.byteOffset).getUint32(0, true);
  return { header: JSON.parse(new TextDecoder().decode(body.slice(4, 4 + n))), bytes: [...body.slice(4 + n)] };
}

describe('argument conventions', () => {
  // [call, command, arguments the native side must receive]
  const cases: Array<[string, () => Promise<unknown>, string, unknown]> = [
    ['pasteText with empty handles', () => bridge.pasteText('hi', '', ''), 'paste_text', { text: 'hi', hwnd: null, focusHwnd: null, restoreClipboard: false }],
    ['pasteText with handles', () => bridge.pasteText('hi', '132', '-7', true), 'paste_text', { text: 'hi', hwnd: '132', focusHwnd: '-7', restoreClipboard: true }],
    ['setEscapeActionMode without token', () => bridge.setEscapeActionMode('off'), 'set_escape_action_mode', { mode: 'off', token: 0 }],
    ['setCardHotkeys with token', () => bridge.setCardHotkeys(['copy'], 9), 'set_card_hotkeys', { actions: ['copy'], token: 9 }],
    ['getRecordingContext default', () => bridge.getRecordingContext(), 'get_recording_context', { includeTextContext: false }],
    ['downloadUpdate without digest', () => bridge.downloadUpdate('https://u/x.exe'), 'download_update', { url: 'https://u/x.exe', sha512: null }],
    ['verifyUpdatePackage without digest', () => bridge.verifyUpdatePackage('/p'), 'verify_update_package', { filePath: '/p', sha512: null }],
    ['savePcmAsWav without rate', () => bridge.savePcmAsWav('r1', 'AAA='), 'save_pcm_as_wav', { id: 'r1', pcmBase64: 'AAA=', sampleRate: null }],
    ['historyList', () => bridge.historyList({ limit: 1 }), 'history_list', { query: { limit: 1 } }],
    ['storeSet', () => bridge.storeSet('k', [1]), 'store_set', { key: 'k', value: [1] }],
    ['overlayReady', () => bridge.overlayReady(1.5), 'overlay_ready', { devicePixelRatio: 1.5 }],
    ['fitUpdateNotification', () => bridge.fitUpdateNotification(3, 204, 90, 2), 'fit_update_notification', { revision: 3, width: 204, height: 90, devicePixelRatio: 2 }],
    ['a command without arguments', () => bridge.getProbeResult(), 'get_probe_result', {}],
    ['minimize', () => bridge.minimize(), 'shell:window.minimize', {}],
    ['maximize toggles', () => bridge.maximize(), 'shell:window.toggleMaximize', {}],
    ['setDragRegions', () => bridge.setDragRegions([{ x: 0, y: 0, width: 980, height: 41 }]), 'shell:window.setDragRegions', { regions: [{ x: 0, y: 0, width: 980, height: 41 }] }],
  ];
  it.each(cases)('%s', async (_name, call, command, args) => {
    fake.answer(command, null);
    await call();
    expect(fake.calls).toEqual([{ cmd: command, args }]);
  });
});

describe('framed bodies', () => {
  it('carries the header length even for an empty header', () => {
    const body = framedBody({}, new Uint8Array([9]));
    expect([...body]).toEqual([2, 0, 0, 0, 0x7b, 0x7d, 9]);
  });

  it('counts the header in UTF-8 bytes', () => {
    const body = framedBody({ t: '语音' }, new Uint8Array());
    const header = '{"t":"语音"}';
    expect(new DataView(body.buffer).getUint32(0, true)).toBe(new TextEncoder().encode(header).length);
    expect(readFrame(body).header).toEqual({ t: '语音' });
  });

  it('savePcmAsWavRaw sends id and a null rate in the header and the PCM as bytes', async () => {
    fake.answer('save_pcm_as_wav_raw', '/data/audio/r1.wav');
    expect(await bridge.savePcmAsWavRaw('r1', new Uint8Array([1, 0, 255, 127]))).toBe('/data/audio/r1.wav');
    const [body] = fake.callsOf('save_pcm_as_wav_raw');
    expect(readFrame(body as Uint8Array)).toEqual({ header: { id: 'r1', sampleRate: null }, bytes: [1, 0, 255, 127] });
  });

  it('createDiagnosticsZipRaw lists image sizes in order and concatenates their bytes', async () => {
    fake.answer('create_diagnostics_zip_raw', '/d.zip');
    await bridge.createDiagnosticsZipRaw({ description: 'x' }, [
      { name: 'a.png', type: 'image/png', bytes: new Uint8Array([1, 2]) },
      { name: 'b.jpg', type: 'image/jpeg', bytes: new Uint8Array([3]) },
    ]);
    const [body] = fake.callsOf('create_diagnostics_zip_raw');
    expect(readFrame(body as Uint8Array)).toEqual({
      header: {
        description: 'x',
        images: [
          { name: 'a.png', type: 'image/png', size: 2 },
          { name: 'b.jpg', type: 'image/jpeg', size: 1 },
        ],
      },
      bytes: [1, 2, 3],
    });
  });
});

describe('answers', () => {
  it('readAudioFileBytes answers null for an empty file and the bytes otherwise', async () => {
    fake.answer('read_audio_file_bytes', new Uint8Array());
    expect(await bridge.readAudioFileBytes('/a.wav')).toBeNull();
    fake.answer('read_audio_file_bytes', new Uint8Array([82, 73]));
    expect(await bridge.readAudioFileBytes('/a.wav')).toEqual(new Uint8Array([82, 73]));
    fake.answer('read_diagnostics_zip_bytes', null);
    expect(await bridge.readDiagnosticsZipBytes('/d.zip')).toBeNull();
  });

  it('a failing present_overlay answers 0 and leaves one runtime event', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fake.fail('present_overlay', 'overlay window missing');
    expect(await bridge.presentOverlay({ phase: 'waiting' })).toBe(0);
    expect(getRuntimeEvents()).toMatchObject([
      { level: 'error', source: 'overlay-ipc', message: 'present_overlay failed', detail: { error: 'overlay window missing' } },
    ]);
  });

  it('overlay, tray, capture, capability and debug-log failures never reject', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    for (const cmd of ['update_overlay_state', 'hide_overlay', 'show_overlay', 'set_tray_ai_enabled', 'begin_shortcut_capture', 'end_shortcut_capture', 'asr_hotword_capability', 'asr_hotword_capability_matrix', 'append_debug_log']) {
      fake.fail(cmd, 'down');
    }
    await expect(bridge.updateOverlay({})).resolves.toBeUndefined();
    await expect(bridge.hideOverlay()).resolves.toBeUndefined();
    await expect(bridge.showOverlay()).resolves.toBe(0);
    await expect(bridge.setTrayAiEnabled(true)).resolves.toBeUndefined();
    await expect(bridge.beginShortcutCapture()).resolves.toBeUndefined();
    await expect(bridge.endShortcutCapture()).resolves.toBeUndefined();
    await expect(bridge.asrHotwordCapability('qwen', null)).resolves.toBeNull();
    await expect(bridge.asrHotwordCapabilityMatrix()).resolves.toBeNull();
    bridge.appendDebugLog({ kind: 'x' });
    await new Promise((r) => setTimeout(r, 0));
    // A failing append must not produce a further record (newest first).
    expect(getRuntimeEvents().map((e) => e.message)).toEqual(['show_overlay failed', 'hide_overlay failed', 'update_overlay_state failed']);
  });

  it('the sound-server commands stop waiting for a native side that never answers', async () => {
    vi.useFakeTimers();
    try {
      for (const cmd of ['list_capture_endpoints', 'get_mic_mute_state', 'mute_system_output', 'restore_system_output']) {
        fake.handle(cmd, () => new Promise(() => undefined));
      }
      const calls = [bridge.listCaptureEndpoints(), bridge.getMicMuteState(null), bridge.muteSystemOutput(), bridge.restoreSystemOutput()];
      const settled = calls.map((c) => c.then(() => 'answered', (e: unknown) => String(e)));
      await vi.advanceTimersByTimeAsync(bridge.SOUND_SERVER_WAIT_MS);
      expect(await Promise.all(settled)).toEqual([
        'list_capture_endpoints: no answer within 10 s', 'get_mic_mute_state: no answer within 10 s',
        'mute_system_output: no answer within 10 s', 'restore_system_output: no answer within 10 s',
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('other wrappers reject with the native error string', async () => {
    fake.fail('paste_text', 'vokra_error:paste_failed:no target');
    await expect(bridge.pasteText('x')).rejects.toBe('vokra_error:paste_failed:no target');
  });

  it('notifyShortcutsChanged calls the command and tells the page', async () => {
    fake.answer('shortcuts_changed', null);
    const heard = vi.fn();
    window.addEventListener(bridge.SHORTCUTS_CHANGED_EVENT, heard);
    bridge.notifyShortcutsChanged();
    window.removeEventListener(bridge.SHORTCUTS_CHANGED_EVENT, heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(fake.callsOf('shortcuts_changed')).toEqual([{}]);
  });
});
