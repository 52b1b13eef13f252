// A control that stores its value at once. The new value shows straight
// away; a write the store refuses puts the last stored value back and says
// why, so the page never shows a value that is not stored. Which value shows
// when reads and writes cross is `StoredChoice`'s to decide: a slow read that
// lands after a choice never puts the old value back.

import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { getSetting, setSetting } from '../bridge';
import { errorText } from '../errors/errorCodes';
import { translate } from '../i18n';
import { StoredChoice } from '../bridge/storedChoice';

/** Why a write was not stored, as the page says it: in its language, with the store's reason. */
export const refusalText = (error: unknown) => translate('writeFailed.save', { message: errorText(error) });

export interface StoredSetting<T> {
  /** null until the stored value is read or the user chooses one. */
  value: T | null;
  error: string;
  set(next: T): Promise<boolean>;
  /** Reads the stored value again (another window may have changed it). */
  reload(): void;
}

export interface StoredValueSource<T> {
  load(): Promise<T>;
  save(next: T): Promise<unknown>;
  /** Run after each accepted write; its failure is not the write's. */
  after?: () => unknown;
}

/** A stored value behind any load and save; `id` names it, and a new id starts afresh. */
export function useStoredValue<T>(id: string, source: StoredValueSource<T>): StoredSetting<T> {
  const slot = useRef<{ id: string; choice: StoredChoice<T> } | null>(null);
  if (slot.current === null || slot.current.id !== id) slot.current = { id, choice: new StoredChoice<T>() };
  const { choice } = slot.current;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [error, setError] = useState('');
  const hooks = useRef(source);
  hooks.current = source;

  const read = useCallback(() => {
    const ticket = choice.readSent();
    void hooks.current.load().then(
      (v) => {
        choice.readArrived(ticket, v);
        redraw();
      },
      () => undefined,
    );
  }, [choice]);

  useEffect(() => {
    setError('');
    read();
  }, [read]);

  const set = useCallback(
    async (next: T) => {
      const mine = choice.writeSent(next);
      setError('');
      redraw();
      try {
        await hooks.current.save(next);
      } catch (e) {
        choice.writeSettled(mine, false);
        setError(refusalText(e));
        redraw();
        return false;
      }
      choice.writeSettled(mine, true);
      redraw();
      await Promise.resolve(hooks.current.after?.()).catch(() => undefined);
      return true;
    },
    [choice],
  );

  return { value: choice.shown(), error, set, reload: read };
}

/** A setting of the store, read through `read` (which turns any stored value into a valid one). */
export function useStoredSetting<T>(key: string, fallback: T, read: (stored: unknown) => T, after?: () => unknown): StoredSetting<T> {
  const conv = useRef({ read, fallback });
  conv.current = { read, fallback };
  return useStoredValue<T>(key, {
    load: () => getSetting<unknown>(key, conv.current.fallback).then((v) => conv.current.read(v), () => conv.current.fallback),
    save: (next) => setSetting(key, next),
    after,
  });
}
