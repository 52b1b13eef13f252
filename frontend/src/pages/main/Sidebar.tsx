import { Home, Info, Settings, type LucideIcon } from 'lucide-react';
import { NavLink, useLocation } from 'react-router';
import { useTranslate } from '../../i18n/useTranslate';
import { FOOTER_LINKS, NAV_GROUPS, visibleLinks, type RoutePath } from '../../shell/routes';

const ICONS: Partial<Record<RoutePath, LucideIcon>> = { '/': Home, '/settings': Settings, '/about': Info };
const ITEM_HEIGHT = 36;

export function Sidebar({ built }: { built: ReadonlySet<RoutePath> }) {
  const t = useTranslate();
  const { pathname } = useLocation();
  const groups = NAV_GROUPS.map((group) => visibleLinks(group, built)).filter((group) => group.length > 0);
  const footer = visibleLinks(FOOTER_LINKS, built);
  return (
    <nav className="sidebar" data-testid="sidebar">
      {groups.map((group, g) => {
        const active = group.findIndex((link) => link.path === pathname);
        return (
          <div className="nav-group" key={g}>
            {g > 0 && <div className="nav-divider" />}
            {active >= 0 && <div className="nav-highlight" style={{ transform: `translateY(${active * ITEM_HEIGHT}px)` }} />}
            {group.map((link) => {
              const Icon = ICONS[link.path];
              return (
                <NavLink key={link.path} to={link.path} end className="nav-link" style={{ height: ITEM_HEIGHT }}>
                  {Icon && <Icon size={16} />}
                  <span>{t(link.labelKey)}</span>
                </NavLink>
              );
            })}
          </div>
        );
      })}
      <div className="sidebar-footer">
        {footer.map((link) => {
          const Icon = ICONS[link.path] ?? Info;
          return (
            <NavLink key={link.path} to={link.path} className="footer-button" title={t(link.labelKey)} aria-label={t(link.labelKey)}>
              <Icon size={16} />
            </NavLink>
          );
        })}
      </div>
    </nav>
  );
}
