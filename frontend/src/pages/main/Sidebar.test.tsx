import { act } from 'react';
import { MemoryRouter, useLocation } from 'react-router';
import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../bridge/fake';
import type { RoutePath } from '../../shell/routes';
import { mountPerTest } from '../../testing/mount';
import { MainArea } from './Shell';
import { Sidebar } from './Sidebar';

const view = mountPerTest();
let at = '';

function Where() {
  at = useLocation().pathname;
  return null;
}

beforeEach(() => {
  installFakeBridge('main');
});

describe('the sidebar', () => {
  it('moves between pages without links whose address a browser would show', () => {
    const built = new Set<RoutePath>(['/', '/history', '/settings', '/about']);
    act(() =>
      view.root.render(
        <MemoryRouter initialEntries={['/']}>
          <Sidebar built={built} />
          <Where />
        </MemoryRouter>,
      ),
    );
    expect(view.host.querySelectorAll('a[href]')).toHaveLength(0);
    const entry = (path: string) => view.host.querySelector<HTMLButtonElement>(`[data-path="${path}"]`)!;
    expect(entry('/').getAttribute('aria-current')).toBe('page');
    act(() => entry('/history').click());
    expect(at).toBe('/history');
    expect(entry('/history').classList.contains('active')).toBe(true);
    expect(entry('/').classList.contains('active')).toBe(false);
    act(() => entry('/settings').click());
    expect(at).toBe('/settings');
    expect(entry('/settings').className).toBe('footer-button active');
  });

  it('opens each page at its top, however far the last one was scrolled', () => {
    const built = new Set<RoutePath>(['/', '/diagnostics']);
    act(() =>
      view.root.render(
        <MemoryRouter initialEntries={['/']}>
          <Sidebar built={built} />
          <MainArea>
            <div className="page" />
          </MainArea>
        </MemoryRouter>,
      ),
    );
    const area = view.host.querySelector<HTMLElement>('.main-area')!;
    area.scrollTop = 900;
    expect(area.scrollTop).toBe(900);
    act(() => view.host.querySelector<HTMLButtonElement>('[data-path="/diagnostics"]')!.click());
    expect(area.scrollTop).toBe(0);
  });
});
