import { useSyncExternalStore } from 'react';
import { getLanguage, subscribeLanguage, translate } from './index';

/** The translate function; the component re-renders when the language changes. */
export function useTranslate(): typeof translate {
  useSyncExternalStore(subscribeLanguage, getLanguage, getLanguage);
  return translate;
}
