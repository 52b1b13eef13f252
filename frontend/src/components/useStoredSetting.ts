// A control that stores its setting at once. The new value shows straight
// away; a write the store refuses puts the last stored value back and says
// why, so the page never shows a value that is not stored. A value the user
// wrote since the page opened is newer than any read still on its way: a
// slow read that lands after a choice never puts the old value back.

import { useCallback, useEffect, useRef, useState } from 'react';
import { getSetting, setSetting } from '../bridge';
import { errorText } from '../errors/errorCodes';
import { translate } from '../i18n';

export interface StoredSetting<T> {
  /** null until the stored value is read or the user chooses one. */
  value: T | null;
  error: string;
  set(next: T): Promise<boolean>;
}

export function useStoredSetting<T>(key: string, fallback: T, read: (stored: unknown) => T, after?: () => unknown): StoredSetting<T> {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState('');
  // What the store holds as far as this page knows: the read, then each accepted write.
  const stored = useRef<T | null>(null);
  // The number of the latest write; 0 while nothing was written since opening.
  const latestWrite = useRef(0);
  const hooks = useRef({ read, after, fallback });
  hooks.current = { read, after, fallback };

  useEffect(() => {
    let live = true;
    stored.current = null;
    latestWrite.current = 0;
    getSetting<unknown>(key, hooks.current.fallback)
      .then((v) => hooks.current.read(v), () => hooks.current.fallback)
      .then((v) => {
        if (!live) return;
        if (latestWrite.current !== 0) {
          // Kept only to fall back on should the user's write be refused.
          stored.current ??= v;
          return;
        }
        stored.current = v;
        setValue(v);
      });
    return () => {
      live = false;
    };
  }, [key]);

  const set = useCallback(
    async (next: T) => {
      const mine = ++latestWrite.current;
      setValue(next);
      setError('');
      try {
        await setSetting(key, next);
      } catch (e) {
        if (mine === latestWrite.current) {
          setValue(stored.current);
          // Nothing of ours is stored: a read still on its way may fill the control.
          if (stored.current === null) latestWrite.current = 0;
        }
        setError(translate('writeFailed.save', { message: errorText(e) }));
        return false;
      }
      stored.current = next;
      await Promise.resolve(hooks.current.after?.()).catch(() => undefined);
      return true;
    },
    [key],
  );

  return { value, error, set };
}
