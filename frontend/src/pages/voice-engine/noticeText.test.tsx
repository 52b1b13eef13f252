// A notice's message and its detail stay two sentences in the text a screen
// reader announces and a copy takes, not one run together.

import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { mountPerTest } from '../../testing/mount';
import { NoticeLine } from './ServerCards';

const view = mountPerTest();

describe('notice text', () => {
  it.each([
    ['with a detail', { tone: 'error' as const, text: 'The server took too long to respond. Try again shortly.', detail: 'Request timed out after 5000 ms' },
      'The server took too long to respond. Try again shortly. Request timed out after 5000 ms'],
    ['without one', { tone: 'success' as const, text: 'Saved. Connected.' }, 'Saved. Connected.'],
  ])('%s', (_name, notice, read) => {
    act(() => view.root.render(<NoticeLine notice={notice} testId="n" />));
    expect(view.host.querySelector('[data-testid=n]')!.textContent).toBe(read);
  });
});
