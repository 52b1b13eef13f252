// The client's debug log: recent runtime events kept in memory for the
// diagnostics page, errors and warnings echoed to the console.

export type RuntimeLevel = 'error' | 'warn' | 'info' | 'debug';

export interface RuntimeEvent {
  time: number;
  level: RuntimeLevel;
  source: string;
  message: string;
  detail?: unknown;
}

// Bounded so a noisy failure cannot grow the page without limit.
const MAX_EVENTS = 500;
const events: RuntimeEvent[] = [];

export function addRuntimeEvent(level: RuntimeLevel, source: string, message: string, detail?: unknown): void {
  const event: RuntimeEvent = { time: Date.now(), level, source, message, detail };
  events.push(event);
  if (events.length > MAX_EVENTS) events.splice(0, events.length - MAX_EVENTS);
  const line = `[${source}] ${message}`;
  if (level === 'error') console.error(line, detail ?? '');
  else if (level === 'warn') console.warn(line, detail ?? '');
  else console.debug(line, detail ?? '');
}

export function getRuntimeEvents(): RuntimeEvent[] {
  return [...events];
}

export function clearRuntimeEvents(): void {
  events.length = 0;
}
