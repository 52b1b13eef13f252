import { describe, expect, it } from 'vitest';
import { KeyFallback, type FallbackKeyEvent } from './keyFallback';

interface Harness {
  fallback: KeyFallback;
  events: Array<{ event: string; reason?: string; vk?: number; pttSetting?: string; ctrlKey?: boolean }>;
  warnings: string[];
  prevented: string[];
  answerCheck: (states: boolean[] | Error) => Promise<void>;
  checks: string[][];
}

async function harness(settings: Record<string, string | Error>): Promise<Harness> {
  const events: Harness['events'] = [];
  const warnings: string[] = [];
  const checks: string[][] = [];
  let pending: ((v: boolean[] | Error) => void) | null = null;
  const fallback = new KeyFallback({
    emit: (event, payload) => events.push({ event, ...(payload as object) }),
    readSetting: async (key, fallbackValue) => {
      const value = settings[key];
      if (value instanceof Error) throw value;
      return value ?? fallbackValue;
    },
    physicalKeyStates: (codes) => {
      checks.push(codes);
      return new Promise((resolve, reject) => {
        pending = (v) => (v instanceof Error ? reject(v) : resolve(v));
      });
    },
    now: () => 1000,
    warn: (message) => warnings.push(message),
  });
  await fallback.reload();
  const h: Harness = {
    fallback,
    events,
    warnings,
    prevented: [],
    checks,
    answerCheck: async (states) => {
      const answer = pending;
      pending = null;
      answer?.(states);
      for (let i = 0; i < 5; i++) await Promise.resolve();
    },
  };
  return h;
}

function key(h: Harness, type: 'down' | 'up', code: string, flags: Partial<FallbackKeyEvent> = {}): void {
  const event: FallbackKeyEvent = {
    code,
    repeat: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    preventDefault: () => h.prevented.push(`${type}:${code}`),
    ...flags,
  };
  if (type === 'down') h.fallback.keyDown(event);
  else h.fallback.keyUp(event);
}

const names = (h: Harness) => h.events.map((e) => (e.reason ? `${e.event}:${e.reason}` : e.event));

describe('in-window key fallback', () => {
  it('raises one ptt-down for a held single key, nothing for its repeats, and ptt-up on blur', async () => {
    const h = await harness({ shortcutPTT: 'ControlRight' });
    key(h, 'down', 'ControlRight', { ctrlKey: true });
    key(h, 'down', 'ControlRight', { ctrlKey: true, repeat: true });
    key(h, 'down', 'ControlRight', { ctrlKey: true, repeat: true });
    h.fallback.blur();
    key(h, 'up', 'ControlRight');
    expect(names(h)).toEqual(['ptt-down:all_members_down', 'ptt-up:window_blur']);
    expect(h.events[0]).toMatchObject({ source: 'webview_fallback', vk: 163, keycode: 163, pttSetting: 'ControlRight', ctrlKey: true, altKey: false, timestamp: 1000 });
    expect(h.prevented).toEqual(['down:ControlRight', 'down:ControlRight', 'down:ControlRight', 'up:ControlRight']);
  });

  it('completes a combination on its main key at once and keeps only that key from the page', async () => {
    const h = await harness({ shortcutPTT: 'KeyQ+ControlLeft' });
    key(h, 'down', 'ControlLeft', { ctrlKey: true });
    key(h, 'down', 'KeyQ', { ctrlKey: true });
    key(h, 'down', 'KeyQ', { ctrlKey: true, repeat: true });
    key(h, 'up', 'KeyQ', { ctrlKey: true });
    expect(names(h)).toEqual(['ptt-down:all_members_down', 'ptt-up:member_up']);
    expect(h.events[1].vk).toBe(81);
    expect(h.prevented).toEqual(['down:KeyQ', 'down:KeyQ', 'up:KeyQ']);
    expect(h.checks).toEqual([]);
  });

  it('drops a modifier the event says is no longer held', async () => {
    const h = await harness({ shortcutPTT: 'ControlLeft+KeyQ' });
    key(h, 'down', 'ControlLeft', { ctrlKey: true });
    key(h, 'down', 'KeyQ');
    expect(names(h)).toEqual([]);
    expect(h.prevented).toEqual([]);
  });

  it.each([
    ['confirmed', [true, true], ['ptt-down:physical_members_confirmed']],
    ['a member found up', [true, false], []],
    ['a failed check', new Error('native gone'), []],
  ] as const)('a combination completed by a modifier waits for the physical check: %s', async (_, answer, expected) => {
    const h = await harness({ shortcutPTT: 'ControlLeft+KeyQ' });
    key(h, 'down', 'KeyQ');
    key(h, 'down', 'ControlLeft', { ctrlKey: true });
    expect(names(h)).toEqual([]);
    expect(h.checks).toEqual([['ControlLeft', 'KeyQ']]);
    await h.answerCheck(answer as boolean[] | Error);
    expect(names(h)).toEqual(expected);
    if (answer instanceof Error) expect(h.warnings).toContain('[webview-kb] failed to verify physical PTT state:');
  });

  it('ignores a check answer that a key event overtook, and runs one check at a time', async () => {
    const h = await harness({ shortcutPTT: 'ControlLeft+KeyQ' });
    key(h, 'down', 'KeyQ');
    key(h, 'down', 'ControlLeft', { ctrlKey: true });
    key(h, 'down', 'ControlLeft', { ctrlKey: true, repeat: true });
    expect(h.checks.length).toBe(1);
    key(h, 'up', 'KeyQ', { ctrlKey: true });
    await h.answerCheck([true, true]);
    expect(names(h)).toEqual([]);
    key(h, 'down', 'KeyQ', { ctrlKey: true });
    expect(names(h)).toEqual(['ptt-down:all_members_down']);
  });

  it('a stale check answer cannot drop a key that a later event saw held, so the press still ends', async () => {
    const h = await harness({ shortcutPTT: 'ControlLeft+KeyQ' });
    key(h, 'down', 'KeyQ');
    key(h, 'down', 'ControlLeft', { ctrlKey: true });
    key(h, 'down', 'KeyQ', { ctrlKey: true, repeat: true });
    await h.answerCheck([true, false]);
    key(h, 'up', 'KeyQ', { ctrlKey: true });
    expect(names(h)).toEqual(['ptt-down:all_members_down', 'ptt-up:member_up']);
  });

  it('latches the hands-free key until its key-up and keeps a modifier hands-free key from the page', async () => {
    const h = await harness({ shortcutPTT: 'ControlRight', shortcutHandsFree: 'AltRight' });
    key(h, 'down', 'AltRight', { altKey: true });
    key(h, 'down', 'AltRight', { altKey: true, repeat: true });
    key(h, 'up', 'AltRight');
    key(h, 'down', 'AltRight', { altKey: true });
    expect(names(h)).toEqual(['toggle-hands-free', 'toggle-hands-free']);
    expect(h.events[0]).toEqual({ event: 'toggle-hands-free', source: 'webview_fallback', vk: 165 });
    expect(h.prevented.filter((p) => p.includes('AltRight')).length).toBe(4);
  });

  it('ignores keys while a shortcut is captured, ending a press first', async () => {
    const h = await harness({ shortcutPTT: 'F13' });
    key(h, 'down', 'F13');
    h.fallback.setCapture(true);
    key(h, 'up', 'F13');
    key(h, 'down', 'F13');
    h.fallback.setCapture(false);
    key(h, 'down', 'F13');
    expect(names(h)).toEqual(['ptt-down:all_members_down', 'ptt-up:shortcut_capture', 'ptt-down:all_members_down']);
  });

  it.each([
    ['junk', { shortcutPTT: 'A++B' }, 'ControlRight', '[webview-kb] invalid PTT setting, falling back to the default:'],
    ['unreadable', { shortcutPTT: new Error('store down') }, 'ControlRight', '[webview-kb] failed to load PTT setting, using fallback:'],
    ['a legacy Shift key', { shortcutPTT: 'ShiftRight' }, 'ShiftRight', null],
    ['empty', { shortcutPTT: '' }, '', null],
  ])('a stored setting that is %s', async (_, settings, inForce, warning) => {
    const h = await harness(settings);
    expect(h.fallback.pttSetting).toBe(inForce);
    expect(h.warnings).toEqual(warning ? [warning] : []);
  });

  it('ends a press when the settings are reloaded', async () => {
    const h = await harness({ shortcutPTT: 'F13' });
    key(h, 'down', 'F13');
    await h.fallback.reload();
    expect(names(h)).toEqual(['ptt-down:all_members_down', 'ptt-up:setting_refreshed']);
  });
});
