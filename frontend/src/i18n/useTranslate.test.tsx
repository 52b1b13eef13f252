import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, it } from 'vitest';
import { setLanguage } from './index';
import { useTranslate } from './useTranslate';

// React warns unless it is told this is a test environment.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  setLanguage('zh-CN');
});

function Title() {
  const t = useTranslate();
  return <h1>{t('about.title')}</h1>;
}

it('re-renders an open page in the new language', () => {
  const host = document.createElement('div');
  const root = createRoot(host);
  act(() => root.render(<Title />));
  expect(host.textContent).toBe('关于');

  act(() => setLanguage('en'));
  expect(host.textContent).toBe('About');
  act(() => root.unmount());
});
