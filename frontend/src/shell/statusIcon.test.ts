import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage, translate } from '../i18n';
import { modeReadiness, setModeReadinessSource, statusIconView } from './statusIcon';

afterEach(() => {
  setModeReadinessSource(null);
  setLanguage('zh-CN');
});

describe('the sidebar status icon', () => {
  it.each([
    ['server', 'connected', {}, 'success', false, 'Server mode: Backend connected'],
    ['server', 'connecting', {}, 'warning', true, 'Server mode: Connecting…'],
    ['server', 'disconnected', {}, 'muted', false, 'Server mode: Backend not connected'],
    ['server', 'error', {}, 'destructive', false, 'Server mode: Connection failed'],
    ['local', 'error', { ready: false }, 'warning', false, "Local mode: not ready — setup isn't finished"],
    ['cloud_api', 'connected', { ready: false, reason: 'Not configured' }, 'warning', false, 'Cloud API mode: not ready — Not configured'],
    ['local', 'disconnected', { ready: true, detail: 'tiny.en' }, 'plain', false, 'Local mode: tiny.en'],
    ['cloud_api', 'disconnected', { ready: true }, 'plain', false, 'Cloud API mode'],
  ] as const)('%s with %s and %o: %s', (mode, connection, readiness, tone, pulsing, tooltip) => {
    setLanguage('en');
    expect(statusIconView(mode, connection, { ready: true, ...readiness }, translate)).toEqual({ mode, tone, pulsing, tooltip });
  });

  it('counts the other modes as not ready until their owner answers, and a failing answer as its reason', async () => {
    expect(await modeReadiness('server')).toEqual({ ready: true });
    expect(await modeReadiness('local')).toEqual({ ready: false });
    setModeReadinessSource(async (mode) => {
      if (mode === 'local') throw new Error('model list unreadable');
      return { ready: true };
    });
    expect(await modeReadiness('local')).toEqual({ ready: false, reason: 'model list unreadable' });
    expect(await modeReadiness('cloud_api')).toEqual({ ready: true });
  });
});
