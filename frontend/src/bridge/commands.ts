// One wrapper per native command, with the argument names the native side
// reads. Optional arguments go out as null rather than being left out, so
// the native argument readers see every key.

import { invoke } from './core';
import { bytesOrNull, concatBytes, framedBody } from './framing';

export type Json = unknown;
export type JsonObject = Record<string, unknown>;

export const SHORTCUTS_CHANGED_EVENT = 'vokra:shortcuts-changed';
export const ASR_CAPABILITY_MAYBE_CHANGED_EVENT = 'vokra:asr-capability-maybe-changed';

function dispatchPageEvent(name: string): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(name));
}

export type OverlayFailureReport = (command: string, error: unknown) => void;

// The bridge sits below the debug log, so the log hands in its own report
// when it loads; until then a failure goes to the console.
let reportOverlayFailure: OverlayFailureReport = (command, error) => console.error(`[overlay-ipc] ${command} failed:`, error);

export function setOverlayFailureReport(report: OverlayFailureReport): void {
  reportOverlayFailure = report;
}

// Overlay calls must never break a dictation: failures are logged, not thrown.
async function overlayCall(command: string, args: JsonObject): Promise<unknown> {
  try {
    return await invoke(command, args);
  } catch (error) {
    try {
      reportOverlayFailure(command, error);
    } catch {
      console.error(`[overlay-ipc] ${command} failed:`, error);
    }
    return 0;
  }
}

// ---- Overlay and windows ----

export async function presentOverlay(data: JsonObject): Promise<unknown> {
  return overlayCall('present_overlay', { data });
}
export async function showOverlay(): Promise<unknown> {
  return overlayCall('show_overlay', {});
}
export async function updateOverlay(data: JsonObject): Promise<void> {
  await overlayCall('update_overlay_state', { data });
}
/** With `showId`, only that presentation is ended: a later one is left showing. */
export async function hideOverlay(showId?: number): Promise<void> {
  await overlayCall('hide_overlay', showId === undefined ? {} : { showId });
}
export const overlayReady = (devicePixelRatio: number) => invoke('overlay_ready', { devicePixelRatio });
export const overlayRenderAck = (data: JsonObject) => invoke('overlay_render_ack', { data });
export const getOverlayHealth = (showId: number) => invoke('get_overlay_health', { showId });
export const refreshNativeMenus = () => invoke('refresh_native_menus', {});
export async function setTrayAiEnabled(enabled: boolean): Promise<void> {
  await invoke('set_tray_ai_enabled', { enabled }).catch(() => undefined);
}
export async function setTrayAiUnavailable(unavailable: boolean): Promise<void> {
  await invoke('set_tray_ai_unavailable', { unavailable }).catch(() => undefined);
}
/** What closing the main window does here: hide it to the tray, or minimise it where no tray icon is shown. */
export async function mainWindowCloseAction(): Promise<'hide' | 'minimize'> {
  const answer = await invoke<unknown>('main_window_close_action', {}).catch(() => 'hide');
  return answer === 'minimize' ? 'minimize' : 'hide';
}

// The framework's operations on this page's own window.
export const minimize = () => invoke('shell:window.minimize', {});
export const maximize = () => invoke('shell:window.toggleMaximize', {});
export const close = () => invoke('shell:window.close', {});
/** Where a press moves the window, as its caption would: rectangles in device pixels of the window's client area. */
export interface DragRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}
export const setDragRegions = (regions: DragRegion[]) => invoke('shell:window.setDragRegions', { regions });

// ---- Keys ----

export const setEscapeActionMode = (mode: string, token?: number | null) =>
  invoke('set_escape_action_mode', { mode, token: token ?? 0 });
export const setCardHotkeys = (actions: unknown, token?: number | null) =>
  invoke('set_card_hotkeys', { actions, token: token ?? 0 });

/** Not awaited by design: the page moves on and native re-reads the settings itself. */
export function notifyShortcutsChanged(): void {
  invoke('shortcuts_changed', {}).catch((error) => console.warn('[bridge] shortcuts_changed failed:', error));
  dispatchPageEvent(SHORTCUTS_CHANGED_EVENT);
}

export function notifyAsrCapabilityMaybeChanged(): void {
  dispatchPageEvent(ASR_CAPABILITY_MAYBE_CHANGED_EVENT);
}

export const testShortcut = (accelerator: string) => invoke('test_shortcut', { accelerator });
export const getPTTPhysicalKeyStates = (codes: string[]) => invoke('get_ptt_physical_key_states', { codes });
export async function beginShortcutCapture(): Promise<void> {
  await invoke('begin_shortcut_capture', {}).catch(() => undefined);
}
export async function endShortcutCapture(): Promise<void> {
  await invoke('end_shortcut_capture', {}).catch(() => undefined);
}
export function setPTTLabConfig(data: JsonObject): void {
  invoke('set_ptt_lab_config', { data }).catch((error) => console.error('[bridge] setPTTLabConfig failed:', error));
}

// ---- Context and insertion ----

export const pasteText = (text: string, hwnd?: string | null, focusHwnd?: string | null, restoreClipboard?: boolean) =>
  invoke('paste_text', {
    text,
    hwnd: hwnd ? hwnd : null,
    focusHwnd: focusHwnd ? focusHwnd : null,
    restoreClipboard: restoreClipboard ?? false,
  });
export const getProbeResult = () => invoke('get_probe_result', {});
export const getRecordingContext = (includeTextContext?: boolean) =>
  invoke('get_recording_context', { includeTextContext: includeTextContext ?? false });
export const getActiveAppContext = () => invoke('get_active_app_context', {});

// ---- System ----

export const getPlatformPermissions = () => invoke('get_platform_permissions', {});
export const requestAccessibilityPermission = () => invoke('request_accessibility_permission', {});
export const openPrivacySettings = (pane: string) => invoke('open_privacy_settings', { pane });
export const getClientRuntimeInfo = () => invoke('get_client_runtime_info', {});
export const getSystemUiLanguage = () => invoke<string>('get_system_ui_language', {});
export const copyText = (text: string) => invoke('copy_text', { text });
// The sound server's commands end natively within a few seconds (mute and
// restore queue behind each other); should that ever fail, the page stops
// waiting all the same.
export const SOUND_SERVER_WAIT_MS = 10_000;
function soundServerCall<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(`${cmd}: no answer within ${SOUND_SERVER_WAIT_MS / 1000} s`), SOUND_SERVER_WAIT_MS);
    invoke<T>(cmd, args).then(
      (value) => (clearTimeout(timer), resolve(value)),
      (error: unknown) => (clearTimeout(timer), reject(error)),
    );
  });
}
export const listCaptureEndpoints = () => soundServerCall<unknown>('list_capture_endpoints', {});
export const getMicMuteState = (deviceLabel: string | null) => soundServerCall<unknown>('get_mic_mute_state', { deviceLabel });
export const muteSystemOutput = () => soundServerCall<unknown>('mute_system_output', {});
export const restoreSystemOutput = () => soundServerCall<unknown>('restore_system_output', {});
export const getAutoLaunch = () => invoke<boolean>('get_auto_launch', {});
export const setAutoLaunch = (enable: boolean) => invoke('set_auto_launch', { enable });

// ---- Updates ----

export const downloadUpdate = (url: string, sha512?: string | null) =>
  invoke<string>('download_update', { url, sha512: sha512 ?? null });
export const verifyUpdatePackage = (filePath: string, sha512?: string | null) =>
  invoke<boolean>('verify_update_package', { filePath, sha512: sha512 ?? null });
export const installDownloadedUpdate = (filePath: string, relaunch: boolean) =>
  invoke('install_downloaded_update', { filePath, relaunch });
export const syncUpdateNotification = (snapshot: JsonObject) => invoke('sync_update_notification', { snapshot });
export const getUpdateNotification = () => invoke('get_update_notification', {});
export const fitUpdateNotification = (revision: number, width: number, height: number, devicePixelRatio: number) =>
  invoke('fit_update_notification', { revision, width, height, devicePixelRatio });

// ---- Store and history ----

export const storeGet = (key: string) => invoke<Json>('store_get', { key });
export const storeSet = (key: string, value: Json) => invoke('store_set', { key, value });
export const storeDelete = (key: string) => invoke('store_delete', { key });

export interface HistoryQuery {
  keyword?: string | null;
  favoriteOnly?: boolean;
  limit?: number;
  offset?: number;
}

export const historyList = (query: HistoryQuery) => invoke<unknown[]>('history_list', { query });
export const historyCount = (query: HistoryQuery) => invoke<number>('history_count', { query });
export const historyAdd = (record: JsonObject) => invoke('history_add', { record });
export const historyUpdate = (id: string, patch: JsonObject) => invoke('history_update', { id, patch });
export const historyDelete = (id: string) => invoke('history_delete', { id });
export const historySetFavorite = (id: string, favorite: boolean) => invoke('history_set_favorite', { id, favorite });
export const saveTextExport = (payload: JsonObject) => invoke('save_text_export', { payload });
/** The save dialog titled `title`, starting at the default path; null when the user cancels. */
export const chooseSavePath = (defaultPath: string, filters: JsonObject[], title: string) =>
  invoke<string | null>('shell:dialog.save', { defaultPath, filters, title });
/** Writes the history matching `keyword` to `path` natively, emitting `history-export-progress`. */
export const saveHistoryExport = (path: string, keyword: string, exportedAt: string) =>
  invoke<string>('save_history_export', { path, keyword, exportedAt });
export const saveExportBundle = (payload: JsonObject) => invoke('save_export_bundle', { payload });

// ---- Recordings ----

export const saveAudioFile = (id: string, wavBase64: string) => invoke('save_audio_file', { id, wavBase64 });
export const savePcmAsWav = (id: string, pcmBase64: string, sampleRate?: number | null) =>
  invoke('save_pcm_as_wav', { id, pcmBase64, sampleRate: sampleRate ?? null });
export const savePcmAsWavRaw = (id: string, pcmBytes: Uint8Array, sampleRate?: number | null) =>
  invoke<string>('save_pcm_as_wav_raw', framedBody({ id, sampleRate: sampleRate ?? null }, pcmBytes));
export const readAudioFile = (filePath: string) => invoke('read_audio_file', { filePath });
export async function readAudioFileBytes(filePath: string): Promise<Uint8Array | null> {
  return bytesOrNull(await invoke('read_audio_file_bytes', { filePath }));
}
export const audioFileExists = (filePath: string) => invoke<boolean>('audio_file_exists', { filePath });
export const deleteAudioFile = (filePath: string) => invoke('delete_audio_file', { filePath });
export const saveRecordingToDownloads = (filePath: string, filename: string) =>
  invoke('save_recording_to_downloads', { filePath, filename });

// ---- Recognition ----

export const localTranscribeRaw = (pcmBytes: Uint8Array, meta: JsonObject) =>
  invoke('local_transcribe_raw', framedBody(meta, pcmBytes));
export const cloudTranscribeRaw = (audioBytes: Uint8Array, request: JsonObject) =>
  invoke('cloud_transcribe_raw', framedBody(request, audioBytes));
export const listDownloadedModels = () => invoke<unknown>('list_downloaded_models', {});
export const listAvailableModels = () => invoke<unknown>('list_available_models', {});
export const preloadLocalModel = (modelId: string, accelerator: string, gpuDevice: string) =>
  invoke('preload_local_model', { modelId, accelerator, gpuDevice });
export const unloadLocalModel = () => invoke('unload_local_model', {});
export const downloadModel = (modelId: string, source: string) => invoke<null>('download_model', { modelId, source });
export const deleteModel = (modelId: string) => invoke('delete_model', { modelId });
export const openModelsFolder = () => invoke('open_models_folder', {});
export const openModelFolder = (modelId: string) => invoke('open_model_folder', { modelId });
export const ggufAsrDiagnostics = () => invoke<unknown>('gguf_asr_diagnostics', {});
export const getModelsDir = () => invoke<{ current: string; default_dir: string; is_custom: boolean }>('get_models_dir', {});
export const setModelsDir = (dir: string | null, moveExisting: boolean) => invoke('set_models_dir', { dir, moveExisting });
export const setLocalModelIdleUnload = (idleMinutes: number) => invoke('set_local_model_idle_unload', { idleMinutes });
/** The folder picker, showing `current` selected when given; null when the user cancels. */
export const chooseFolder = (title: string, current?: string) =>
  invoke<string | string[] | null>('shell:dialog.open', { directory: true, multiple: false, title, defaultPath: current ?? null });
export async function asrHotwordCapability(provider: string, extra: JsonObject | null): Promise<unknown> {
  return invoke('asr_hotword_capability', { provider, extra }).catch(() => null);
}
export async function asrHotwordCapabilityMatrix(): Promise<unknown> {
  return invoke('asr_hotword_capability_matrix', {}).catch(() => null);
}

// ---- Diagnostics ----

/** Not awaited, and its failure is dropped: a failing append must not log again. */
export function appendDebugLog(payload: JsonObject): void {
  invoke('append_debug_log', { payload }).catch(() => undefined);
}
export const collectSettings = () => invoke('collect_settings', {});
export const getDiagnosticsPreview = (data: JsonObject) => invoke('get_diagnostics_preview', { data });
export const createDiagnosticsZip = (data: JsonObject) => invoke('create_diagnostics_zip', { data });

export interface DiagnosticsImage {
  name: string;
  type: string;
  bytes: Uint8Array;
}

/** The native side splits the concatenated image bytes by the sizes in the header. */
export function createDiagnosticsZipRaw(data: JsonObject, images: DiagnosticsImage[]) {
  const header = { ...data, images: images.map((img) => ({ name: img.name, type: img.type, size: img.bytes.length })) };
  return invoke('create_diagnostics_zip_raw', framedBody(header, concatBytes(images.map((img) => img.bytes))));
}
export async function readDiagnosticsZipBytes(path: string): Promise<Uint8Array | null> {
  return bytesOrNull(await invoke('read_diagnostics_zip_bytes', { path }));
}
export const readDiagnosticsZip = (path: string) => invoke('read_diagnostics_zip', { path });
export const copyDiagnosticsZip = (source: string, destination: string) =>
  invoke('copy_diagnostics_zip', { source, destination });
export const readLogFile = (logType: string) => invoke('read_log_file', { logType });
export const openLogFolder = () => invoke('open_log_folder', {});

// ---- The framework's application information ----

export const getAppName = () => invoke<string>('shell:app.getName', {});
export const getAppVersion = () => invoke<string>('shell:app.getVersion', {});

// ---- Text polishing ----

export interface AiProviderConfigArg {
  provider: string;
  api_url: string;
  api_key: string;
  model: string;
}
export interface CloudPolishRequest {
  text: string;
  ai_config: AiProviderConfigArg;
  system_prompt: string | null;
  text_context: JsonObject | null;
}
export interface PolishResult {
  text: string;
  elapsed_ms: number;
  /** Set when `text` is the input given back because the model's reply was unusable (the reason). */
  fallback?: string;
}
export const cloudPolish = (request: CloudPolishRequest) =>
  invoke<PolishResult>('cloud_polish', { request: request as unknown as JsonObject });
export const testAiConnection = (config: AiProviderConfigArg) =>
  invoke('test_ai_connection', { config: config as unknown as JsonObject });

/** Opens an http(s) address in the default browser; only the main window may. */
export const openUrl = (url: string) => invoke('shell:opener.open', { path: url });
