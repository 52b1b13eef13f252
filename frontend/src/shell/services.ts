// What the shell starts as it mounts, side by side: a slow or failing
// service never holds up another one or the frame. Services whose owners
// are not part of this build are simply not registered; each owner adds its
// own (the recorder at start-up, a scheduler when it exists).

import { addRuntimeEvent } from '../debug/debugLog';

export interface ShellService {
  readonly name: string;
  start(): unknown;
  stop?(): unknown;
}

export interface ServiceOptions {
  /** Runs only while the onboarding is not showing (it is stopped while it shows). */
  outsideOnboarding?: boolean;
}

const always: ShellService[] = [];
const outside: ShellService[] = [];
const running = new Set<ShellService>();

export function registerShellService(service: ShellService, options: ServiceOptions = {}): () => void {
  const list = options.outsideOnboarding ? outside : always;
  list.push(service);
  return () => {
    const i = list.indexOf(service);
    if (i >= 0) list.splice(i, 1);
  };
}

function report(service: ShellService, phase: 'start' | 'stop', error: unknown): void {
  addRuntimeEvent('error', 'shell', `Service ${phase} failed`, { service: service.name, error: String(error) });
}

// A synchronous throw and a rejection are both the service's own failure.
function run(service: ShellService, phase: 'start' | 'stop'): void {
  try {
    const result = phase === 'start' ? service.start() : service.stop?.();
    if (result instanceof Promise) result.catch((error: unknown) => report(service, phase, error));
  } catch (error) {
    report(service, phase, error);
  }
}

function startOne(service: ShellService): void {
  if (running.has(service)) return;
  running.add(service);
  run(service, 'start');
}

function stopOne(service: ShellService): void {
  if (!running.delete(service)) return;
  run(service, 'stop');
}

/** Starts every registered service without waiting for any; answers the stop for the shell's unmount. */
export function startShellServices(): () => void {
  const started = [...always];
  started.forEach(startOne);
  return () => {
    started.forEach(stopOne);
    outside.forEach(stopOne);
  };
}

/** The onboarding-sensitive services follow whether the onboarding shows. */
export function setOnboardingShowing(showing: boolean): void {
  for (const service of [...outside]) (showing ? stopOne : startOne)(service);
}

/** Forgets every registration (for tests). */
export function resetShellServicesForTests(): void {
  always.length = 0;
  outside.length = 0;
  running.clear();
}
