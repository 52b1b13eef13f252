// Publishes what the update-notification window shows. The card appears
// only for a pending package whose version the user has not put off in this
// run, and only once the recorder has been idle for two seconds, so it
// never pops up over a dictation. Publications carry growing revisions and
// go out one after another; the window keeps the newest.

import { invoke, subscribe } from '../bridge/core';
import { addRuntimeEvent } from '../debug/debugLog';
import { readUpdateState, installPendingUpdate, subscribeUpdateState, type UpdateState } from './updateService';

export const TICK_MS = 500;
export const IDLE_BEFORE_SHOW_MS = 2_000;

export interface NotificationData {
  version: string;
  currentVersion: string;
  theme: string;
  locale: string;
  installing: boolean;
  installFailed: boolean;
}

export interface PublisherDeps {
  now: () => number;
  recorderIdle: () => boolean;
  currentVersion: () => string;
  theme: () => string;
  locale: () => string;
  readState: () => UpdateState;
  install: () => Promise<void>;
  send: (snapshot: { revision: number; data: NotificationData | null }) => Promise<unknown>;
}

export interface UpdateAction {
  action: 'install' | 'later';
  version: string;
}

export class UpdateNotificationPublisher {
  private revision: number;
  private lastJson: string | null = null;
  private idleSince: number | null = null;
  private readonly dismissed = new Set<string>();
  private chain: Promise<void> = Promise.resolve();
  private stopped = false;
  private installing = false;

  constructor(private readonly deps: PublisherDeps) {
    this.revision = deps.now();
  }

  private data(now: number): NotificationData | null {
    const idle = this.deps.recorderIdle();
    if (!idle) this.idleSince = null;
    else this.idleSince ??= now;
    const s = this.deps.readState();
    const pending = s.pending;
    if (!pending || this.dismissed.has(pending.version)) return null;
    if (this.idleSince === null || now - this.idleSince < IDLE_BEFORE_SHOW_MS) return null;
    return {
      version: pending.version,
      currentVersion: this.deps.currentVersion(),
      theme: this.deps.theme(),
      locale: this.deps.locale(),
      installing: s.phase === 'installing',
      installFailed: s.installError !== null,
    };
  }

  private publish(data: NotificationData | null): void {
    const json = JSON.stringify(data);
    if (json === this.lastJson) return;
    this.lastJson = json;
    const revision = ++this.revision;
    this.chain = this.chain.then(async () => {
      if (revision !== this.revision) return;  // a newer one follows
      try {
        await this.deps.send({ revision, data });
      } catch (error) {
        this.lastJson = null;
        addRuntimeEvent('warn', 'update-notification', 'notification failed', { error: String(error) });
      }
    });
  }

  tick(now = this.deps.now()): void {
    if (this.stopped) return;
    this.publish(this.data(now));
  }

  /** Resolves once every publication made so far has been sent. */
  flushed(): Promise<void> {
    return this.chain;
  }

  async act(a: UpdateAction): Promise<void> {
    const s = this.deps.readState();
    if (this.stopped || this.installing || s.phase === 'installing' || a.version !== s.pending?.version) return;
    if (a.action === 'later') {
      this.dismissed.add(a.version);
      this.tick();
      return;
    }
    if (a.action !== 'install' || !this.deps.recorderIdle()) return;
    this.installing = true;
    try {
      await this.deps.install();
    } catch (error) {
      addRuntimeEvent('error', 'update', 'failed to launch the installer', { error: String(error) });
    } finally {
      this.installing = false;
      this.tick();
    }
  }

  stop(): void {
    this.publish(null);
    this.stopped = true;
  }
}

/** The publisher of the main window, ticking every 500 ms and on every state change. */
export function startUpdateNotificationPublisher(deps: Omit<PublisherDeps, 'readState' | 'install' | 'send'>): () => void {
  const publisher = new UpdateNotificationPublisher({
    ...deps,
    readState: readUpdateState,
    install: installPendingUpdate,
    send: (snapshot) => invoke('sync_update_notification', { snapshot }),
  });
  publisher.tick();
  const interval = setInterval(() => publisher.tick(), TICK_MS);
  const unsubscribeState = subscribeUpdateState(() => publisher.tick());
  const unsubscribeAction = subscribeAction((a) => void publisher.act(a));
  return () => {
    clearInterval(interval);
    unsubscribeState();
    unsubscribeAction();
    publisher.stop();
  };
}


function subscribeAction(handler: (a: UpdateAction) => void): () => void {
  return subscribe<UpdateAction>('update-notification-action', (p) => {
    if (p && (p.action === 'install' || p.action === 'later') && typeof p.version === 'string') handler(p);
  });
}
