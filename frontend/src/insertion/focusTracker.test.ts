import { afterEach, describe, expect, it } from 'vitest';
import { createFocusTracker } from './focusTracker';

afterEach(() => document.body.replaceChildren());

function mount(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.body;
}

describe('the page focus tracker', () => {
  it.each([
    ['<input id="q">', '#q', 'capture source=active tag=input type=text id=q'],
    ['<textarea></textarea>', 'textarea', 'capture source=active tag=textarea type=textarea'],
    ['<div contenteditable="true" id="ed"><b id="in">x</b></div>', '#in', 'capture source=active tag=div contenteditable=1 id=ed'],
  ])('takes the editable element of %s', (html, selector, detail) => {
    const body = mount(html);
    const tracker = createFocusTracker();
    expect(tracker.capture(false, body.querySelector(selector))).toEqual({ strategy: 'renderer_dom', ok: true, detail });
  });

  it('keeps the last editable element across a focus on a button only when asked to', () => {
    const body = mount('<input id="q"><button id="b">go</button>');
    const tracker = createFocusTracker();
    tracker.capture(true, body.querySelector('#q'));
    const button = body.querySelector('#b');
    expect(tracker.capture(true, button)).toEqual({
      strategy: 'renderer_dom', ok: false, reason: 'unsupported_active_element',
      detail: 'capture source=active tag=button id=b preserved=tag=input type=text id=q',
    });
    expect(tracker.capture(false, button).detail).toBe('capture source=active tag=button id=b');
    expect(tracker.capture(true, button).detail).toBe('capture source=active tag=button id=b');
  });

  it('follows focus once installed and stops when removed', () => {
    const body = mount('<input id="q"><button id="b">go</button>');
    const tracker = createFocusTracker();
    tracker.install();
    (body.querySelector('#q') as HTMLInputElement).focus();
    (body.querySelector('#b') as HTMLButtonElement).focus();
    expect(tracker.capture(true).detail).toContain('preserved=tag=input type=text id=q');
    tracker.uninstall();
    (body.querySelector('#q') as HTMLInputElement).focus();
    (body.querySelector('#b') as HTMLButtonElement).focus();
    expect(tracker.capture(true).detail).not.toContain('preserved');
  });
});
