// A keyboard event as the key model reads it, for tests.

import type { KeyEventLike } from './shortcutModel';

export type Modifiers = Partial<Pick<KeyEventLike, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>>;

export const keyEvent = (code: string, key: string, mods: Modifiers = {}): KeyEventLike => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});
