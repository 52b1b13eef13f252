import { describe, expect, it } from 'vitest';
import { cutHead, cutTail } from './textCut';

describe('cutting text by UTF-16 length', () => {
  it.each([
    // [text, max, head, tail]
    ['ab😀cd', 3, 'ab', 'cd'],
    ['ab😀cd', 4, 'ab😀', '😀cd'],
    ['😀😀', 1, '', ''],
    ['😀😀', 3, '😀', '😀'],
    ['abc', 5, 'abc', 'abc'],
    ['abc', 0, '', ''],
  ])('%j cut to %i keeps %j from the start and %j from the end', (text, max, head, tail) => {
    expect(cutHead(text, max)).toBe(head);
    expect(cutTail(text, max)).toBe(tail);
  });
});
