import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { insertText, type InsertOptions } from './textInsertion';

const editable = { editable: true, hwnd: '42', focusHwnd: '', probeId: 7 };

function options(overrides: Partial<InsertOptions> = {}): InsertOptions {
  return {
    runId: 3, probeResult: editable, finalReceivedAt: 0, protectClipboard: true, isCurrent: () => true,
    waitForModifierRelease: async () => undefined, beforeIrreversiblePaste: async () => undefined, ...overrides,
  };
}

describe('insertText', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => {
    uninstallFakeBridge();
    vi.useRealTimers();
  });

  it('pastes into the captured target with its handles and the clipboard protection', async () => {
    bridge.answer('paste_text', { ok: true, strategy: 'wm_paste' });
    await expect(insertText('hello', options())).resolves.toEqual({ kind: 'inserted' });
    expect(bridge.callsOf('paste_text')).toEqual([{ text: 'hello', hwnd: '42', focusHwnd: null, restoreClipboard: true }]);
  });

  it.each([
    ['a failed paste with a reason', () => ({ ok: false, reason: 'clipboard_blocked' }), 'clipboard_blocked'],
    ['a failed paste without one', () => ({ ok: false }), 'paste_failed'],
    ['no answer', () => null, 'no_result'],
    ['a failing command', () => { throw 'boom'; }, 'paste_exception'],
  ])('hands the text back on %s', async (_name, answer, reason) => {
    bridge.handle('paste_text', answer);
    await expect(insertText('x', options())).resolves.toEqual({ kind: 'fallback', reason });
  });

  it('calls a simulated-input paste that took 1.2 s unconfirmed, and one just under it done', async () => {
    vi.useFakeTimers();
    for (const [ms, outcome] of [[1200, { kind: 'fallback', reason: 'paste_unconfirmed' }], [1199, { kind: 'inserted' }]] as const) {
      bridge.handle('paste_text', () => new Promise((r) => setTimeout(() => r({ ok: true, strategy: 'send_input' }), ms)));
      const pending = insertText('x', options());
      await vi.advanceTimersByTimeAsync(ms);
      await expect(pending).resolves.toEqual(outcome);
    }
  });

  it('does not paste into a target that is not editable, probing afresh when nothing was captured', async () => {
    bridge.answer('get_probe_result', { editable: false, hwnd: '9' });
    await expect(insertText('x', options({ probeResult: null }))).resolves.toEqual({ kind: 'fallback', reason: 'not_editable' });
    bridge.fail('get_probe_result', 'gone');
    await expect(insertText('x', options({ probeResult: null }))).resolves.toEqual({ kind: 'fallback', reason: 'not_editable' });
    expect(bridge.callsOf('paste_text')).toHaveLength(0);
  });

  it('pastes nothing for a run that stopped being current during the settle wait (Escape)', async () => {
    let current = true;
    const before = vi.fn(async () => undefined);
    const outcome = insertText('x', options({
      isCurrent: () => current,
      waitForModifierRelease: async () => { current = false; },
      beforeIrreversiblePaste: before,
    }));
    await expect(outcome).resolves.toEqual({ kind: 'stale' });
    expect(before).not.toHaveBeenCalled();
    expect(bridge.callsOf('paste_text')).toHaveLength(0);
  });
});
