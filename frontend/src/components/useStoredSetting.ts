// A control that stores its setting at once. The new value shows straight
// away; a write the store refuses puts the old value back and says why, so
// the page never shows a value that is not stored.

import { useCallback, useEffect, useRef, useState } from 'react';
import { getSetting, setSetting } from '../bridge';
import { errorText } from '../errors/errorCodes';
import { translate } from '../i18n';

export interface StoredSetting<T> {
  /** null until the stored value is read. */
  value: T | null;
  error: string;
  set(next: T): Promise<boolean>;
}

export function useStoredSetting<T>(key: string, fallback: T, read: (stored: unknown) => T, after?: () => unknown): StoredSetting<T> {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState('');
  const current = useRef<T | null>(null);
  const hooks = useRef({ read, after, fallback });
  hooks.current = { read, after, fallback };

  useEffect(() => {
    let live = true;
    getSetting<unknown>(key, hooks.current.fallback)
      .then((stored) => hooks.current.read(stored), () => hooks.current.fallback)
      .then((v) => {
        if (!live) return;
        current.current = v;
        setValue(v);
      });
    return () => {
      live = false;
    };
  }, [key]);

  const set = useCallback(
    async (next: T) => {
      const before = current.current;
      current.current = next;
      setValue(next);
      setError('');
      try {
        await setSetting(key, next);
      } catch (e) {
        current.current = before;
        setValue(before);
        setError(translate('writeFailed.save', { message: errorText(e) }));
        return false;
      }
      await Promise.resolve(hooks.current.after?.()).catch(() => undefined);
      return true;
    },
    [key],
  );

  return { value, error, set };
}
