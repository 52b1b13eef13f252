import { describe, expect, it } from 'vitest';
import { translate } from '../i18n';
import { checkPttCandidate, PttRecording } from './pttRecording';

function record(steps: Array<['down' | 'up', string, boolean?]>): string | null {
  const recording = new PttRecording();
  let committed: string | null = null;
  for (const [kind, code, repeat] of steps) {
    if (kind === 'down') recording.keyDown(code, repeat ?? false);
    else committed ??= recording.keyUp(code);
  }
  return committed;
}

describe('push-to-talk field recording', () => {
  it.each([
    ['Right Alt alone', [['down', 'AltRight'], ['up', 'AltRight']], 'AltRight'],
    ['left Ctrl then Q', [['down', 'ControlLeft'], ['down', 'KeyQ'], ['up', 'KeyQ'], ['up', 'ControlLeft']], 'ControlLeft+KeyQ'],
    ['Q then left Ctrl', [['down', 'KeyQ'], ['down', 'ControlLeft'], ['up', 'ControlLeft'], ['up', 'KeyQ']], 'ControlLeft+KeyQ'],
    ['repeats add nothing', [['down', 'F9'], ['down', 'F9', true], ['up', 'F9']], 'F9'],
    ['a release of a key never pressed here', [['up', 'KeyA'], ['down', 'F9'], ['up', 'F9']], 'F9'],
  ] as const)('%s', (_, steps, text) => {
    expect(record(steps as unknown as Array<['down' | 'up', string, boolean?]>)).toBe(text);
  });

  it('commits once: a mouse button after a key release, or a key after the mouse, does nothing', () => {
    const r = new PttRecording();
    expect(r.mouse('MButton')).toBe('MButton');
    r.keyDown('F9', false);
    expect(r.keyUp('F9')).toBeNull();
    const s = new PttRecording();
    s.keyDown('F9', false);
    expect(s.keyUp('F9')).toBe('F9');
    expect(s.mouse('XButton1')).toBeNull();
  });

  it('refuses Shift for new settings, then asks the page', async () => {
    expect(await checkPttCandidate('ShiftRight')).toBe(translate('shortcut.error.shiftReserved'));
    expect(await checkPttCandidate('ControlRight', async () => 'taken')).toBe('taken');
    expect(await checkPttCandidate('ControlRight')).toBeNull();
  });
});
