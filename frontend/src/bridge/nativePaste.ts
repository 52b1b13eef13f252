// A paste that the desktop delivers to the main window (Ctrl+V or WM_PASTE,
// the program's own dictation included) is applied the way the web view's
// engine pastes plain text: at the caret of the focused field, replacing its
// selection, with the field's input events firing so React state follows.
// The shell sends it as an event of its own namespace, which no page can emit.

import { currentWindowLabel, subscribe } from './core';
import type { Unlisten } from './transport';

export const NATIVE_PASTE_EVENT = 'shell:paste-text';

// Input types that take typed text; the others (checkbox, range, ...) take no paste.
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);

type TextControl = HTMLInputElement | HTMLTextAreaElement;

function textControl(el: Element | null): TextControl | null {
  const view = el?.ownerDocument.defaultView;
  if (!el || !view) return null;
  const control =
    el instanceof view.HTMLTextAreaElement || (el instanceof view.HTMLInputElement && TEXT_INPUTS.has(el.type)) ? el : null;
  return control && !control.readOnly && !control.disabled ? control : null;
}

function editableHost(el: Element | null): HTMLElement | null {
  const view = el?.ownerDocument.defaultView;
  return el && view && el instanceof view.HTMLElement && el.isContentEditable ? el : null;
}

/**
 * Inserts `text` at the caret of the document's focused editable element;
 * answers whether it did. Nothing happens without such a focus.
 */
export function insertPastedText(doc: Document, text: string): boolean {
  const active = doc.activeElement;
  const control = textControl(active);
  const host = control ? null : editableHost(active);
  if (!control && !host) return false;
  // The engine's own insertion keeps the undo stack and fires beforeinput and input.
  if (typeof doc.execCommand === 'function' && doc.execCommand('insertText', false, text)) return true;
  // An engine without the command: edit the field and announce it, as React's change tracking expects.
  if (!control) return false;
  const end = control.value.length;
  control.setRangeText(text, control.selectionStart ?? end, control.selectionEnd ?? end, 'end');
  control.dispatchEvent(new doc.defaultView!.InputEvent('input', { bubbles: true, inputType: 'insertFromPaste', data: text }));
  return true;
}

/** In the main window, applies every paste the desktop delivers to it; elsewhere does nothing. */
export function installNativePaste(doc: Document = document): Unlisten {
  if (currentWindowLabel() !== 'main') return () => undefined;
  return subscribe<{ text?: unknown } | null>(NATIVE_PASTE_EVENT, (payload) => {
    if (typeof payload?.text === 'string') insertPastedText(doc, payload.text);
  });
}
