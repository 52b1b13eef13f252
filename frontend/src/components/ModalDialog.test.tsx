import { act, type ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../bridge/fake';
import { TransferDialog } from '../pages/settings/TransferDialogs';
import { mountPerTest } from '../testing/mount';
import { ModalDialog } from './ModalDialog';

const view = mountPerTest();
beforeEach(() => {
  installFakeBridge('main');
});

const dialogs: [string, (onClose: () => void, locked?: boolean) => ReactNode][] = [
  ['ModalDialog', (onClose, locked) => <ModalDialog title="T" onClose={onClose} locked={locked}><p className="body">x</p></ModalDialog>],
  ['TransferDialog', (onClose) => <TransferDialog title="T" onClose={onClose} footer={null}><p className="body">x</p></TransferDialog>],
];

// What the browser sends for a press on one element and a release on
// another: the click goes to the nearest element holding both.
function gesture(from: Element, to: Element) {
  const opts = { bubbles: true, cancelable: true, button: 0 };
  act(() => {
    from.dispatchEvent(new MouseEvent('mousedown', opts));
    to.dispatchEvent(new MouseEvent('mouseup', opts));
    let common: Element | null = from;
    while (common && !common.contains(to)) common = common.parentElement;
    common?.dispatchEvent(new MouseEvent('click', opts));
  });
}

describe.each(dialogs)('%s backdrop', (_, render) => {
  it.each([
    ['a press and a release on the backdrop close it', 'backdrop', 'backdrop', 1],
    ['a drag from the panel let go over the backdrop keeps it', 'body', 'backdrop', 0],
    ['a press on the backdrop let go in the panel keeps it', 'backdrop', 'body', 0],
    ['a press and a release in the panel keep it', 'body', 'body', 0],
  ])('%s', (_name, from, to, closes) => {
    const onClose = vi.fn();
    act(() => view.root.render(render(onClose)));
    const at = (which: string) => document.querySelector(which === 'backdrop' ? '.modal-backdrop' : '.modal-panel .body')!;
    gesture(at(from), at(to));
    expect(onClose).toHaveBeenCalledTimes(closes);
  });
});

it('a locked dialog stays open on a backdrop click', () => {
  const onClose = vi.fn();
  act(() => view.root.render(dialogs[0][1](onClose, true)));
  const backdrop = document.querySelector('.modal-backdrop')!;
  gesture(backdrop, backdrop);
  expect(onClose).not.toHaveBeenCalled();
});
