// The field a dialog puts first takes the focus when it opens, in the dialog
// itself and in the two dialogs that name one: the speech service's key and
// the WebDAV password, which also shows and hides what was typed.

import { act, type ReactElement } from 'react';
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../bridge/fake';
import { SpeechServiceEditor } from '../pages/voice-engine/cloud/SpeechServiceEditor';
import { WebdavCard } from '../pages/settings/WebdavCard';
import { newProfile } from '../config/speechCatalogue';
import { mountWithFakeTimers } from '../testing/mount';
import { ModalDialog } from './ModalDialog';

const view = mountWithFakeTimers();
const { byTestId, flush } = view;

describe('first field of a dialog', () => {
  it('the dialog focuses a field that asks for it, else a marked one, else its first control, and gives focus back on close', async () => {
    installFakeBridge('main');
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const cases: Array<[string, ReactElement, string]> = [
      ['autoFocus', <><select data-testid="first" /><input data-testid="wanted" autoFocus /></>, 'wanted'],
      ['marked', <><select data-testid="first" /><div data-autofocus><input data-testid="wanted" /></div></>, 'wanted'],
      ['neither', <><select data-testid="first" /><input data-testid="wanted" /></>, 'close'],
    ];
    for (const [name, body, focused] of cases) {
      act(() => view.root.render(<ModalDialog title="T" onClose={() => undefined}>{body}</ModalDialog>));
      const expected = focused === 'close' ? document.querySelector('[role=dialog] button') : byTestId(focused);
      expect(document.activeElement, name).toBe(expected);
      act(() => view.root.render(<></>));
      expect(document.activeElement, `${name}: back to the opener`).toBe(opener);
    }
    opener.remove();
  });

  it('the speech service editor opens on its key field', async () => {
    installFakeBridge('main');
    const draft = { ...newProfile('openai_compat'), id: 'a' };
    act(() => view.root.render(
      <SpeechServiceEditor draft={draft} isNew unchanged saving={false} profiles={[]} onDraft={() => undefined} onSave={() => undefined} onClose={() => undefined} />,
    ));
    expect(document.activeElement).toBe(byTestId('asr-key'));
  });

  it('the WebDAV settings open on the password, a secret input that can be shown and hidden', async () => {
    const fake = installFakeBridge('main');
    fake.answer('store_get', null);
    fake.handle('listen', () => null);
    act(() => view.root.render(<WebdavCard />));
    await flush();
    await act(async () => byTestId('webdav-setup')!.click());
    const password = byTestId('webdav-password') as HTMLInputElement;
    expect(document.activeElement).toBe(password);
    expect(password.type).toBe('password');
    const toggle = document.querySelector<HTMLButtonElement>('[aria-label="Show Password"]')!;
    expect(toggle).not.toBeNull();
    await act(async () => toggle.click());
    expect(password.type).toBe('text');
    expect(toggle.getAttribute('aria-label')).toBe('Hide Password');
  });
});
