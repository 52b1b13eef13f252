import { act } from 'react';
import { MemoryRouter } from 'react-router';
import { beforeEach, expect, it } from 'vitest';
import { installFakeBridge } from '../../bridge/fake';
import { setLanguage } from '../../i18n';
import { mountPerTest } from '../../testing/mount';
import { SettingsWindow } from './SettingsWindow';

const view = mountPerTest();

beforeEach(() => {
  setLanguage('en');
  installFakeBridge('main').answer('store_get', null);
});

it('opens each section at its top, however far the last one was scrolled', () => {
  act(() =>
    view.root.render(
      <MemoryRouter>
        <SettingsWindow />
      </MemoryRouter>,
    ),
  );
  const content = view.host.querySelector<HTMLElement>('.settings-content')!;
  for (const section of ['diagnostics', 'appearance', 'general']) {
    content.scrollTop = 900;
    expect(content.scrollTop).toBe(900);
    act(() => view.host.querySelector<HTMLButtonElement>(`[data-testid=section-${section}]`)!.click());
    expect(view.host.querySelector(`[data-testid=section-${section}]`)!.getAttribute('aria-current')).toBe('page');
    expect(content.scrollTop, section).toBe(0);
  }
});
