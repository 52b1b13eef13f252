import { describe, expect, it, vi } from 'vitest';
import { addressProblem, healthNoticeKey, isInsecureAddress, sameAddress } from '../recorder/engineChecks';
import { displayLabel } from '../recorder/microphones';
import { AUDIO_RETENTION_DAYS, LOG_RETENTION_DAYS, micErrorKey, micLevel, micOptions, micTestDevice, readRetention, sampleRms, shortcutConflict } from './generalSettings';

const stored: Record<string, unknown> = {};
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  getSetting: vi.fn(async (key: string, fallback: unknown) => (key in stored ? stored[key] : fallback)),
}));

describe('general settings', () => {
  it.each([
    [14, AUDIO_RETENTION_DAYS, 30],
    [-1, AUDIO_RETENTION_DAYS, -1],
    ['7', AUDIO_RETENTION_DAYS, 30],
    [15, LOG_RETENTION_DAYS, 15],
    [15, AUDIO_RETENTION_DAYS, 30],
    [null, LOG_RETENTION_DAYS, 30],
  ])('a stored retention of %o shows %d', (value, allowed, shown) => {
    expect(readRetention(value, allowed)).toBe(shown);
  });

  it('hears silence, a quiet signal and a good one', () => {
    expect(sampleRms(new Float32Array(128))).toEqual({ rms: 0, nonZero: false });
    const quiet = sampleRms(Float32Array.from({ length: 128 }, (_, i) => 0.01 * Math.sin(i)));
    expect(quiet.nonZero).toBe(true);
    expect(micLevel(false, 0)).toBe('silent');
    expect(micLevel(quiet.nonZero, quiet.rms)).toBe('low');
    expect(micLevel(true, 0.02)).toBe('normal');
  });

  it('lists the default first, named devices, then a stored device that is gone', () => {
    const devices = [
      { deviceId: 'default', groupId: 'g', label: 'Default - Headset' },
      { deviceId: 'abcdef123456', groupId: 'g', label: '' },
      { deviceId: 'usb', groupId: 'g', label: 'USB Mic (046d:0825)' },
    ];
    expect(micOptions(devices, 'lost', 'Headset').map((o) => o.label)).toEqual(['系统默认（Headset）', '麦克风 abcdef12', 'USB Mic', '之前选择的麦克风不可用']);
    // A default whose label names no device is the system default alone.
    expect(micOptions(devices, '', displayLabel('Default'))[0].label).toBe('系统默认');
    expect(micTestDevice('', { deviceId: 'real', reason: 'virtual_avoided' })).toBe('real');
    expect(micTestDevice('', { deviceId: 'x', reason: 'default' })).toBe('');
    expect(micTestDevice('chosen', { deviceId: 'real', reason: 'virtual_avoided' })).toBe('chosen');
    expect([{ name: 'NotFoundError' }, { name: 'NotAllowedError' }, new Error('x')].map(micErrorKey)).toEqual(['mic.error.notFound', 'mic.error.denied', 'mic.error.failed']);
  });

  it('refuses a shortcut another role already has', async () => {
    Object.assign(stored, { shortcutPTT: 'ControlRight', shortcutHandsFree: 'AltRight', shortcutToggleAi: 'Ctrl+Alt+A', presetShortcuts: { p1: 'Ctrl+Alt+1' } });
    expect(await shortcutConflict('handsFree', 'ControlRight')).toBe('与按住说话快捷键相同，请换一个键。');
    expect(await shortcutConflict('handsFree', 'Ctrl+Alt+A')).toBe('这个键已用于开关 AI 整理，请换一个。');
    expect(await shortcutConflict('handsFree', 'Ctrl+Alt+1')).toBe('这个键已用于切换 AI 整理预设，请换一个。');
    expect(await shortcutConflict('ptt', 'AltRight')).toBe('与免提快捷键相同，请换一个键。');
    expect(await shortcutConflict('handsFree', 'F13')).toBeNull();
    expect(await shortcutConflict('ptt', '')).toBeNull();
  });
});

describe('companion address checks', () => {
  it('compare without trailing slashes or spaces; refuse empty and unparsable input; warn about plain http elsewhere', () => {
    expect(sameAddress(' http://h:1/// ', 'http://h:1')).toBe(true);
    expect([addressProblem('  '), addressProblem('no url'), addressProblem('https://x')]).toEqual(['empty', 'invalid', null]);
    expect(['http://10.0.0.2:8787', 'http://localhost:1', 'http://127.0.0.9', 'http://[::1]:8', 'https://10.0.0.2'].map(isInsecureAddress)).toEqual([
      true, false, false, false, false,
    ]);
  });

  it('a health answer gives the notice of what the server can do', () => {
    expect([healthNoticeKey({ asr: false, llm: true }), healthNoticeKey({ asr: true, llm: false }), healthNoticeKey({ asr: true, llm: true })]).toEqual([
      'server.asrNotReady', 'server.noAi', 'server.allGood',
    ]);
  });
});
