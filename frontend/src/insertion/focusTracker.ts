// Which element of the main page itself held the focus when a dictation
// began. Purely diagnostic: insertion never relies on it, but a log line
// saying the user dictated into one of our own fields explains a lot.

export interface TargetCapture {
  strategy: 'renderer_dom';
  ok: boolean;
  reason?: 'no_active_element' | 'unsupported_active_element';
  detail: string;
}

export interface FocusTracker {
  install(): void;
  uninstall(): void;
  capture(preserve: boolean, element?: Element | null): TargetCapture;
  forget(): void;
}

// The attribute as well, for engines that do not compute `isContentEditable`.
const isEditable = (element: Element) =>
  (element instanceof HTMLElement && element.isContentEditable) || ['', 'true'].includes(element.getAttribute('contenteditable') ?? '-');

export function describeElement(element: Element | null): string {
  if (!element) return 'element=null';
  const parts = [`tag=${element.tagName.toLowerCase()}`];
  if (element instanceof HTMLInputElement) parts.push(`type=${element.type || 'text'}`);
  else if (element instanceof HTMLTextAreaElement) parts.push('type=textarea');
  if (isEditable(element)) parts.push('contenteditable=1');
  if (element.id) parts.push(`id=${element.id}`);
  return parts.join(' ');
}

function activeElement(doc: Document): Element | null {
  let active: Element | null = doc.activeElement;
  while (active?.shadowRoot?.activeElement) active = active.shadowRoot.activeElement;
  return active;
}

const EDITABLE_ANCESTOR = '[contenteditable=""], [contenteditable="true"]';

function editableOf(element: Element, doc: Document): Element | null {
  if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) return element;
  if (isEditable(element)) return element;
  const ancestor = element.closest(EDITABLE_ANCESTOR);
  if (ancestor) return ancestor;
  const anchor = doc.getSelection()?.anchorNode;
  const anchorElement = anchor instanceof Element ? anchor : (anchor?.parentElement ?? null);
  if (!anchorElement) return null;
  if (isEditable(anchorElement)) return anchorElement;
  return anchorElement.closest(EDITABLE_ANCESTOR);
}

export function createFocusTracker(doc: Document = document): FocusTracker {
  let remembered: Element | null = null;

  const capture = (preserve: boolean, given?: Element | null): TargetCapture => {
    const element = given ?? activeElement(doc);
    const fail = (reason: TargetCapture['reason'], detail: string): TargetCapture => {
      if (remembered && !remembered.isConnected) remembered = null;
      if (!preserve) remembered = null;
      else if (remembered) detail += ` preserved=${describeElement(remembered)}`;
      return { strategy: 'renderer_dom', ok: false, reason, detail };
    };
    if (!element) return fail('no_active_element', 'capture source=active element=null');
    const editable = editableOf(element, doc);
    if (!editable) return fail('unsupported_active_element', `capture source=active ${describeElement(element)}`);
    remembered = editable;
    return { strategy: 'renderer_dom', ok: true, detail: `capture source=active ${describeElement(editable)}` };
  };

  const onFocusIn = (event: Event) => void capture(true, event.target instanceof Element ? event.target : null);
  const onSelectionChange = () => {
    const active = activeElement(doc);
    const editable = active ? editableOf(active, doc) : null;
    if (editable) remembered = editable;
  };

  return {
    install() {
      doc.addEventListener('focusin', onFocusIn, true);
      doc.addEventListener('selectionchange', onSelectionChange);
      capture(true);
    },
    uninstall() {
      doc.removeEventListener('focusin', onFocusIn, true);
      doc.removeEventListener('selectionchange', onSelectionChange);
      remembered = null;
    },
    capture,
    forget() {
      remembered = null;
    },
  };
}
