// The client's debug log: recent important runtime events and the last
// dictation sessions, kept in memory for the diagnostics page. Errors,
// warnings, a fixed set of milestones and the session records reach the
// native log file through append_debug_log, sent without waiting; a failed
// append is dropped, never logged again, so logging can never loop.

import { appendDebugLog, setOverlayFailureReport } from '../bridge/commands';
import { cutHead } from '../bridge/textCut';

export type RuntimeLevel = 'error' | 'warn' | 'info' | 'debug';

export interface RuntimeEvent {
  time: number;
  level: RuntimeLevel;
  source: string;
  message: string;
  detail?: unknown;
}

export interface SessionMessage {
  time: number;
  direction: 'sent' | 'received';
  type: string;
  data: unknown;
}

export interface DebugSession {
  id: string;
  startTime: number;
  endTime: number | null;
  systemPrompt: string | null;
  sampleRate: number;
  messages: SessionMessage[];
  audioChunks: Uint8Array[];
}

export const AI_LOG_SOURCE = 'ai';
export const AI_EVENT_REQUEST = 'ai.request';
export const AI_EVENT_OUTCOME = 'ai.outcome';

export const MAX_IMPORTANT_EVENTS = 120;
export const MAX_SESSIONS = 80;
export const MAX_SESSION_MESSAGES = 40;
export const MAX_TOTAL_AUDIO_BYTES = 2_097_152;
export const MAX_SESSION_AUDIO_BYTES = 262_144;
const SYSTEM_PROMPT_KEPT = 50;

const MILESTONES: Readonly<Record<string, readonly string[]>> = {
  recorder: [
    'Recording started',
    'Recording stopped',
    'Entered processing',
    'Final result received',
    'External text insertion succeeded',
    'External text insertion failed',
    'Processing timed out',
    'Showing fallback card',
  ],
  websocket: [
    'Connection closed',
    'Connection timed out',
    'Failed to send start',
    'Failed to send stop',
    'Connecting',
    'Connected',
    'Reconnected',
    'Ready received',
    'disconnect',
  ],
  audio: [
    'Microphone capture started',
    'AudioContext',
    'First PCM frame received',
    'First RMS received',
    'ScriptProcessorNode fallback activated',
    'Capture stop summary',
  ],
};

const FORWARDED_MESSAGE_TYPES: ReadonlySet<string> = new Set(['stop', 'final', 'done', 'error']);
const SESSION_MESSAGE_TYPES: ReadonlySet<string> = new Set(['start', 'stop', 'ready', 'final', 'done', 'error']);

function isMilestone(source: string, message: string): boolean {
  const patterns = MILESTONES[source];
  if (!patterns) return false;
  const lower = message.toLowerCase();
  return patterns.some((pattern) => lower.includes(pattern.toLowerCase()));
}

/** Milestones worth keeping whatever their level. */
function isNotable(source: string, message: string): boolean {
  if (source === 'backend' || source === 'update') return true;
  if (source === AI_LOG_SOURCE) return message === AI_EVENT_REQUEST || message === AI_EVENT_OUTCOME;
  return isMilestone(source, message);
}

export function isImportant(level: RuntimeLevel, source: string, message: string): boolean {
  return level === 'error' || level === 'warn' || isNotable(source, message);
}

export function isForwarded(level: RuntimeLevel, source: string, message: string): boolean {
  return level === 'error' || level === 'warn' || (level === 'info' && isNotable(source, message));
}

let important: RuntimeEvent[] = [];
let sessions: DebugSession[] = [];
let active: DebugSession | null = null;
let keptAudioBytes = 0;

const sessionAudioBytes = (session: DebugSession) => session.audioChunks.reduce((sum, chunk) => sum + chunk.length, 0);

function pushMessage(session: DebugSession, message: SessionMessage): void {
  session.messages.push(message);
  if (session.messages.length > MAX_SESSION_MESSAGES) session.messages.splice(0, session.messages.length - MAX_SESSION_MESSAGES);
}

export function addRuntimeEvent(level: RuntimeLevel, source: string, message: string, detail?: unknown): void {
  const event: RuntimeEvent = { time: Date.now(), level, source, message, detail };
  if (isImportant(level, source, message)) {
    important.unshift(event);
    if (important.length > MAX_IMPORTANT_EVENTS) important.length = MAX_IMPORTANT_EVENTS;
  }
  const line = `[${source}] ${message}`;
  if (level === 'error') console.error(line, detail ?? '');
  else if (level === 'warn') console.warn(line, detail ?? '');
  else console.debug(line, detail ?? '');
  if (isForwarded(level, source, message)) {
    appendDebugLog({ kind: 'runtime', level, source, message, detail: detail ?? null, time: event.time });
  }
  if (active) {
    pushMessage(active, {
      time: event.time,
      direction: 'received',
      type: level === 'error' ? 'error' : 'runtime',
      data: { source, message, detail: detail ?? null },
    });
  }
}

setOverlayFailureReport((command, error) => addRuntimeEvent('error', 'overlay-ipc', `${command} failed`, { error }));

export function getRuntimeEvents(): RuntimeEvent[] {
  return [...important];
}

export function clearRuntimeEvents(): void {
  important = [];
}

function newSessionId(now: number): string {
  let suffix = '';
  for (let i = 0; i < 3; i++) suffix += Math.floor(Math.random() * 36).toString(36);
  return now.toString(36) + suffix;
}

export function startSession(options: { systemPrompt?: string | null } = {}): DebugSession {
  const now = Date.now();
  const session: DebugSession = {
    id: newSessionId(now),
    startTime: now,
    endTime: null,
    systemPrompt: options.systemPrompt ?? null,
    sampleRate: 16000,
    messages: [],
    audioChunks: [],
  };
  sessions.unshift(session);
  for (const dropped of sessions.splice(MAX_SESSIONS)) keptAudioBytes -= sessionAudioBytes(dropped);
  active = session;
  appendDebugLog({ kind: 'session_start', sessionId: session.id, hasSystemPrompt: Boolean(session.systemPrompt) });
  return session;
}

export function endSession(): void {
  const session = active;
  if (!session) return;
  session.endTime = Date.now();
  active = null;
  appendDebugLog({
    kind: 'session_end',
    sessionId: session.id,
    durationMs: session.endTime - session.startTime,
    messageCount: session.messages.length,
    audioChunks: session.audioChunks.length,
  });
}

export const hasActiveSession = () => active !== null;

// A dictation's start message carries the user's prompt, machine names and
// the text around the caret; the log keeps only what diagnosis needs.
export function redactStartMessage(data: unknown): unknown {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return data;
  const copy: Record<string, unknown> = { ...(data as Record<string, unknown>) };
  if (typeof copy.system_prompt === 'string' && copy.system_prompt.length > SYSTEM_PROMPT_KEPT) {
    copy.system_prompt = cutHead(copy.system_prompt, SYSTEM_PROMPT_KEPT) + '...[truncated]';
  }
  if (copy.client_meta !== null && typeof copy.client_meta === 'object' && !Array.isArray(copy.client_meta)) {
    const meta = { ...(copy.client_meta as Record<string, unknown>) };
    delete meta.local_ip;
    delete meta.user_name;
    delete meta.hostname;
    copy.client_meta = meta;
  }
  if (copy.text_context !== null && typeof copy.text_context === 'object' && !Array.isArray(copy.text_context)) {
    const context = copy.text_context as Record<string, unknown>;
    const length = (value: unknown) => (typeof value === 'string' ? value.length : 0);
    copy.text_context = {
      source: context.source ?? null,
      before_len: length(context.text_before),
      selected_len: length(context.selected_text),
      after_len: length(context.text_after),
    };
  }
  return copy;
}

export function addMsg(direction: 'sent' | 'received', type: string, data: unknown): void {
  const kept = type === 'start' ? redactStartMessage(data) : data;
  const time = Date.now();
  if (active && SESSION_MESSAGE_TYPES.has(type)) pushMessage(active, { time, direction, type, data: kept });
  if (FORWARDED_MESSAGE_TYPES.has(type)) appendDebugLog({ kind: 'ws_message', direction, type, time, data: kept ?? null });
}

export function addAudioChunk(bytes: Uint8Array): void {
  const session = active;
  if (!session || keptAudioBytes >= MAX_TOTAL_AUDIO_BYTES) return;
  if (sessionAudioBytes(session) + bytes.length > MAX_SESSION_AUDIO_BYTES) return;
  session.audioChunks.push(bytes.slice());
  keptAudioBytes += bytes.length;
}

export function getSessions(): DebugSession[] {
  return [...sessions];
}

export function clearSessions(): void {
  sessions = [];
  active = null;
  keptAudioBytes = 0;
}

export function getSessionAudioBlob(session: DebugSession): Blob | null {
  if (session.audioChunks.length === 0) return null;
  const dataBytes = sessionAudioBytes(session);
  const rate = session.sampleRate >= 8000 ? session.sampleRate : 16000;
  const header = new DataView(new ArrayBuffer(44));
  const text = (at: number, value: string) => [...value].forEach((c, i) => header.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  header.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  header.setUint32(16, 16, true);
  header.setUint16(20, 1, true);
  header.setUint16(22, 1, true);
  header.setUint32(24, rate, true);
  header.setUint32(28, rate * 2, true);
  header.setUint16(32, 2, true);
  header.setUint16(34, 16, true);
  text(36, 'data');
  header.setUint32(40, dataBytes, true);
  return new Blob([header.buffer, ...session.audioChunks.map((c) => c.slice().buffer)], { type: 'audio/wav' });
}
