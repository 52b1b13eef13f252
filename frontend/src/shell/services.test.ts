import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../bridge/fake';
import { getRuntimeEvents } from '../debug/debugLog';
import { registerShellService, resetShellServicesForTests, setOnboardingShowing, startShellServices } from './services';

afterEach(() => {
  resetShellServicesForTests();
  uninstallFakeBridge();
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function recording(log: string[], name: string, start: () => unknown = () => undefined) {
  return {
    name,
    start: () => {
      log.push(`start ${name}`);
      return start();
    },
    stop: () => void log.push(`stop ${name}`),
  };
}

describe('shell services', () => {
  it('starts every service without waiting for another, and a failing one stops nothing else', async () => {
    installFakeBridge().answer('append_debug_log', null);
    const log: string[] = [];
    registerShellService(recording(log, 'slow', () => new Promise(() => undefined)));
    registerShellService(recording(log, 'throws', () => {
      throw new Error('no theme');
    }));
    registerShellService(recording(log, 'rejects', () => Promise.reject(new Error('offline'))));
    registerShellService(recording(log, 'recorder'));
    const stop = startShellServices();
    expect(log).toEqual(['start slow', 'start throws', 'start rejects', 'start recorder']);
    await settle();
    expect(getRuntimeEvents().filter((e) => e.source === 'shell').map((e) => e.detail)).toEqual([
      { service: 'rejects', error: 'Error: offline' },
      { service: 'throws', error: 'Error: no theme' },
    ]);
    stop();
    expect(log.slice(4)).toEqual(['stop slow', 'stop throws', 'stop rejects', 'stop recorder']);
  });

  it('runs the onboarding-sensitive services only while the onboarding is not showing', () => {
    const log: string[] = [];
    registerShellService(recording(log, 'publisher'), { outsideOnboarding: true });
    const stop = startShellServices();
    expect(log).toEqual([]);
    setOnboardingShowing(true);
    setOnboardingShowing(false);
    setOnboardingShowing(false);
    setOnboardingShowing(true);
    expect(log).toEqual(['start publisher', 'stop publisher']);
    setOnboardingShowing(false);
    stop();
    expect(log).toEqual(['start publisher', 'stop publisher', 'start publisher', 'stop publisher']);
  });
});
