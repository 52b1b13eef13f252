import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from './fake';
import { notifyCardDismissed, onAiCleanupChanged, onAiCleanupToggleRequested, onCardDismissed, onPTTDown } from './events';
import { emitTo, listen } from './core';

let fake: FakeBridge;
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  fake = installFakeBridge();
});
afterEach(() => uninstallFakeBridge());

describe('subscriptions', () => {
  it('an unsubscribe called before registration completes takes effect right after it', async () => {
    fake.holdRegistrations();
    const handler = vi.fn();
    const unsubscribe = onPTTDown(handler);
    unsubscribe();
    fake.releaseRegistrations();
    await settle();
    expect(fake.registrationLog).toEqual(['+ptt-down', '-ptt-down']);
    fake.fire('ptt-down', { pttSetting: 'ControlRight' });
    expect(handler).not.toHaveBeenCalled();
  });

  it('hands the payload on while subscribed, nothing after', async () => {
    const handler = vi.fn();
    const unsubscribe = onPTTDown(handler);
    await settle();
    fake.fire('ptt-down', { pttSetting: 'ControlRight' });
    unsubscribe();
    await settle();
    fake.fire('ptt-down', 2);
    expect(handler.mock.calls).toEqual([[{ pttSetting: 'ControlRight' }]]);
    expect(fake.listening.has('ptt-down')).toBe(false);
  });

  it('ai-cleanup-changed hands on a boolean; toggle-ai-cleanup calls without arguments', async () => {
    const changed = vi.fn();
    const toggled = vi.fn();
    onAiCleanupChanged(changed);
    onAiCleanupToggleRequested(toggled);
    await settle();
    fake.fire('ai-cleanup-changed', { enabled: 1 });
    fake.fire('ai-cleanup-changed', null);
    fake.fire('toggle-ai-cleanup', { anything: true });
    expect(changed.mock.calls).toEqual([[true], [false]]);
    expect(toggled.mock.calls).toEqual([[]]);
  });

  it('notifyCardDismissed broadcasts to every window, the sender included', async () => {
    const heard = vi.fn();
    onCardDismissed(heard);
    await settle();
    await notifyCardDismissed('copied', 4);
    expect(fake.emitted).toEqual([{ event: 'overlay-card-dismissed', payload: { reason: 'copied', token: 4 }, target: null }]);
    expect(heard).toHaveBeenCalledWith({ reason: 'copied', token: 4 });
  });

  it('a targeted emit reaches only the named window', async () => {
    const heard = vi.fn();
    const unlisten = await listen('update-notification-action', heard);
    await emitTo('update-notification', 'update-notification-action', { action: 'later' });
    expect(heard).not.toHaveBeenCalled();
    await emitTo('main', 'update-notification-action', { action: 'install' });
    expect(heard).toHaveBeenCalledWith({ action: 'install' });
    unlisten();
  });
});
