import { describe, expect, it } from 'vitest';
import { keyEvent } from '../hotkeys/testKeys';
import { HotkeyStep } from './hotkeyStep';

function step(rejects: Record<string, string> = {}) {
  const log: string[] = [];
  const timers: Array<() => void> = [];
  const model = new HotkeyStep('AltRight', {
    check: async (c) => rejects[c] ?? null,
    beginCapture: () => log.push('begin'),
    endCapture: () => log.push('end'),
    setFallbackCapture: (on) => log.push(`fallback:${on}`),
    suppressRecorder: (on) => log.push(`recorder-suppressed:${on}`),
    schedule: (run, ms) => {
      log.push(`wait ${ms}`);
      timers.push(run);
    },
  });
  return { model, log, timers };
}

const ev = keyEvent;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('onboarding hands-free key step', () => {
  it('records a combination on the release of one of its keys, and stores it on leaving', async () => {
    const { model, log } = step();
    model.enter();
    model.keyDown(ev('ControlLeft', 'Control', { ctrlKey: true }));
    model.keyDown(ev('KeyK', 'k', { ctrlKey: true }));
    expect(model.getView().held).toEqual(['ControlLeft', 'KeyK']);
    model.keyUp(ev('KeyK', 'k', { ctrlKey: true }));
    model.keyUp(ev('ControlLeft', 'Control'));
    await settle();
    expect(model.getView()).toMatchObject({ current: 'CommandOrControl+K', confirmed: true, error: null, held: [] });
    expect(model.leave()).toBe('CommandOrControl+K');
    expect(log).toEqual(['recorder-suppressed:true', 'fallback:true', 'begin', 'end', 'fallback:false', 'recorder-suppressed:false']);
  });

  it('shows an error and keeps the key when the candidate is refused', async () => {
    const { model } = step({ ControlRight: 'clashes with push to talk' });
    model.enter();
    model.keyDown(ev('ControlRight', 'Control', { ctrlKey: true }));
    model.keyUp(ev('ControlRight', 'Control'));
    await settle();
    expect(model.getView()).toMatchObject({ current: 'AltRight', confirmed: false, error: 'clashes with push to talk' });
    expect(model.leave()).toBeNull();
  });

  it('takes native keys only while no window key is held, and a mouse button after 400 ms', async () => {
    const { model, log, timers } = step();
    model.enter();
    model.keyDown(ev('KeyA', 'a'));
    model.nativeKey('F13');
    await settle();
    expect(model.getView().confirmed).toBe(false);
    model.keyUp(ev('KeyA', 'a'));
    model.nativeKey('F13');
    await settle();
    expect(model.getView().current).toBe('F13');
    model.mouseCaptured('MButton');
    expect(model.getView().current).toBe('F13');
    timers.shift()!();
    await settle();
    expect(model.getView().current).toBe('MButton');
    expect(log).toEqual(['recorder-suppressed:true', 'fallback:true', 'begin', 'wait 400', 'begin']);
  });

  it('ignores everything once left', async () => {
    const { model } = step();
    model.enter();
    expect(model.leave()).toBeNull();
    model.nativeKey('F13');
    await settle();
    expect(model.getView().current).toBe('AltRight');
  });
});
