import { act, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from './fake';
import { insertPastedText, installNativePaste, NATIVE_PASTE_EVENT } from './nativePaste';
import { mountPerTest } from '../testing/mount';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const view = mountPerTest();
let fake: FakeBridge;

// A controlled field, as the pages write them: what shows is React's state.
function Field({ initial }: { initial: string }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <textarea data-testid="field" value={value} onChange={(e) => setValue(e.target.value)} />
      <output>{value}</output>
    </>
  );
}

describe('a paste delivered to the main window', () => {
  it('goes into the focused field at the caret, replacing its selection, and React state follows', async () => {
    fake = installFakeBridge('main');
    const stop = installNativePaste();
    await settle();
    act(() => view.root.render(<Field initial="hello world" />));
    const field = view.host.querySelector('textarea')!;
    field.focus();

    field.setSelectionRange(6, 6);
    act(() => fake.fire(NATIVE_PASTE_EVENT, { text: 'big ' }));
    expect(view.host.querySelector('output')!.textContent).toBe('hello big world');
    expect([field.selectionStart, field.selectionEnd]).toEqual([10, 10]);

    field.setSelectionRange(0, 5);
    act(() => fake.fire(NATIVE_PASTE_EVENT, { text: '你好' }));
    expect(view.host.querySelector('output')!.textContent).toBe('你好 big world');

    act(() => fake.fire(NATIVE_PASTE_EVENT, { other: 1 }));
    expect(view.host.querySelector('output')!.textContent).toBe('你好 big world');
    stop();
  });

  it('is not listened for outside the main window', async () => {
    fake = installFakeBridge('overlay');
    installNativePaste();
    await settle();
    expect(fake.listening.has(NATIVE_PASTE_EVENT)).toBe(false);
  });

  it.each([
    ['nothing focused', '<textarea>kept</textarea>', null],
    ['a read-only field', '<textarea readonly>kept</textarea>', 'textarea'],
    ['a checkbox', '<input type="checkbox" value="kept"><textarea>kept</textarea>', 'input'],
    ['a button', '<button>kept</button><textarea>kept</textarea>', 'button'],
  ])('does nothing with %s', (_name, html, focus) => {
    const box = document.createElement('div');
    document.body.append(box);
    box.innerHTML = html;
    if (focus) box.querySelector<HTMLElement>(focus)!.focus();
    else (document.activeElement as HTMLElement | null)?.blur();
    expect(insertPastedText(document, 'new')).toBe(false);
    expect(box.querySelector('textarea')!.value).toBe('kept');
    box.remove();
  });
});
