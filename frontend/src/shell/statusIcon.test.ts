import { afterEach, describe, expect, it } from 'vitest';
import { companionView } from '../config/companionHealth';
import { setLanguage, translate } from '../i18n';
import { readinessOf, statusIconView } from './statusIcon';

afterEach(() => setLanguage('zh-CN'));

describe('the sidebar status icon', () => {
  it.each([
    ['server', 'connected', {}, 'success', false, 'Server mode: Backend connected'],
    ['server', 'connecting', {}, 'warning', true, 'Server mode: Connecting…'],
    ['server', 'disconnected', {}, 'muted', false, 'Server mode: Backend not connected'],
    ['server', 'error', {}, 'destructive', false, 'Server mode: Connection failed'],
    ['server', 'refused', {}, 'destructive', false, 'Server mode: Dictation connection refused'],
    ['server', 'no-asr', {}, 'warning', false, 'Server mode: Speech recognition not ready'],
    ['local', 'error', { ready: false }, 'warning', false, "Local mode: not ready — setup isn't finished"],
    ['cloud_api', 'connected', { ready: false, reason: 'Not configured' }, 'warning', false, 'Cloud API mode: not ready — Not configured'],
    ['local', 'disconnected', { ready: true, detail: 'tiny.en' }, 'plain', false, 'Local mode: tiny.en'],
    ['cloud_api', 'disconnected', { ready: true }, 'plain', false, 'Cloud API mode'],
  ] as const)('%s with %s and %o: %s', (mode, connection, readiness, tone, pulsing, tooltip) => {
    setLanguage('en');
    const companion =
      connection === 'refused' ? companionView('disconnected', { kind: 'no-socket', asr: true, llm: true })
        : connection === 'no-asr' ? companionView('connected', { kind: 'companion', asr: false, llm: true })
          : companionView(connection, null);
    expect(statusIconView(mode, companion, { ready: true, ...readiness }, translate)).toEqual({ mode, tone, pulsing, tooltip });
  });

  it.each([
    [{ ready: null, blockedReason: '', detail: '' }, { ready: true }],
    [{ ready: false, blockedReason: 'No speech recognition service configured', detail: 'Not configured' }, { ready: false, reason: 'No speech recognition service configured', detail: 'Not configured' }],
    [{ ready: true, blockedReason: '', detail: 'SenseVoice Small' }, { ready: true, detail: 'SenseVoice Small' }],
  ])('reads the work-mode status %o as %o', (status, readiness) => expect(readinessOf(status)).toEqual(readiness));
});
