// A notice's message and its detail stay two sentences in the text a screen
// reader announces and a copy takes, not one run together.

import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { mountPerTest } from '../../testing/mount';
import { MessageBox } from '../ai-service/MessageBox';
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

// A reason shown as a line of its own reads as a sentence wherever a page
// shows one; a reason that starts with a name keeps the name as it is.
describe('a reason on a line of its own', () => {
  const PLACES: [string, (line: string) => React.ReactElement, string][] = [
    ['under a notice', (line) => <NoticeLine notice={{ tone: 'error', text: 'Saved.', detail: line }} testId="n" />, '[data-testid=n] .notice-detail'],
    ['in a message box', (line) => <MessageBox message={{ tone: 'error', text: 'Failed.', details: [line] }} />, '[data-testid=ai-message] li'],
  ];
  it.each(PLACES)('%s', (_place, render, selector) => {
    for (const [line, shown] of [
      ['the address answers, but does not let the pages read it (no CORS headers)', 'The address answers, but does not let the pages read it (no CORS headers)'],
      ['builder error: Bad hostname', 'Builder error: Bad hostname'],
      ['invalid_api_key: the key is wrong', 'invalid_api_key: the key is wrong'],
      ['sk-abc*** was refused', 'sk-abc*** was refused'],
      ['这个地址有回应，但不让页面读取它的回答', '这个地址有回应，但不让页面读取它的回答'],
    ]) {
      act(() => view.root.render(render(line)));
      expect(view.host.querySelector(selector)!.textContent).toBe(shown);
    }
  });
});
