import { AudioLines, BookText, Bot, Cloud, Cpu, History, Home, Info, Settings, Sparkles, Stethoscope, Wifi, WifiOff, type LucideIcon } from 'lucide-react';
import { Fragment, useSyncExternalStore } from 'react';
import { useLocation, useNavigate } from 'react-router';
import type { CSSProperties, ReactNode } from 'react';
import { useTranslate } from '../../i18n/useTranslate';
import { useCompanionView } from '../../components/useConnectionStatus';
import { getModeStatus, subscribeModeStatus } from '../../config/speechCatalogue';
import { FOOTER_LINKS, NAV_GROUPS, visibleLinks, type RoutePath } from '../../shell/routes';
import { normaliseWorkMode } from '../../shell/startup';
import { readinessOf, statusIconView } from '../../shell/statusIcon';
import { useUpdateState } from '../../update/useUpdateState';

const ICONS: Record<RoutePath, LucideIcon> = {
  '/': Home,
  '/history': History,
  '/voice-engine': AudioLines,
  '/hotwords': BookText,
  '/ai-instructions': Sparkles,
  '/ai-service': Bot,
  '/settings': Settings,
  '/about': Info,
  '/diagnostics': Stethoscope,
};
const ITEM_HEIGHT = 36;

/** The judged connection in work mode "server", the mode's readiness in the others. */
function StatusIcon() {
  const t = useTranslate();
  const companion = useCompanionView();
  const status = useSyncExternalStore(subscribeModeStatus, getModeStatus);
  const mode = normaliseWorkMode(status.mode);
  const view = statusIconView(mode, companion, readinessOf(status), t);
  const Icon = view.mode === 'server' ? (companion.state === 'ok' ? Wifi : WifiOff) : view.mode === 'local' ? Cpu : Cloud;
  return (
    <span
      className={`status-icon tone-${view.tone}${view.pulsing ? ' pulsing' : ''}`}
      data-tooltip={view.tooltip}
      aria-label={view.tooltip}
      role="img"
      data-testid="status-icon"
      data-tone={view.tone}
    >
      <Icon size={16} />
    </span>
  );
}

/**
 * A place in the program, not a link: the browser showing the page would
 * put a link's address in a status bubble over the sidebar's footer.
 */
function NavButton({ path, className, children, ...rest }: {
  path: RoutePath;
  className: string;
  children: ReactNode;
  style?: CSSProperties;
  title?: string;
  'aria-label'?: string;
  'data-testid'?: string;
}) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const active = pathname === path;
  return (
    <button
      type="button"
      {...rest}
      data-path={path}
      className={active ? `${className} active` : className}
      aria-current={active ? 'page' : undefined}
      onClick={() => void navigate(path)}
    >
      {children}
    </button>
  );
}

export function Sidebar({ built }: { built: ReadonlySet<RoutePath> }) {
  const t = useTranslate();
  const { pathname } = useLocation();
  const groups = NAV_GROUPS.map((group) => visibleLinks(group, built)).filter((group) => group.length > 0);
  const footer = visibleLinks(FOOTER_LINKS, built);
  const waiting = useUpdateState().pending;
  return (
    <nav className="sidebar" data-testid="sidebar">
      {groups.map((group, g) => {
        const active = group.findIndex((link) => link.path === pathname);
        return (
          <Fragment key={g}>
            {g > 0 && <div className="nav-divider" />}
            <div className="nav-group">
              {active >= 0 && <div className="nav-highlight" style={{ transform: `translateY(${active * ITEM_HEIGHT}px)` }} />}
              {group.map((link) => {
                const Icon = ICONS[link.path];
                return (
                  <NavButton key={link.path} path={link.path} className="nav-link" style={{ height: ITEM_HEIGHT }}>
                    <Icon size={16} />
                    <span>{t(link.labelKey)}</span>
                  </NavButton>
                );
              })}
            </div>
          </Fragment>
        );
      })}
      <div className="sidebar-footer">
        {footer.map((link) => {
          const Icon = ICONS[link.path];
          // A downloaded update waits: the about icon pulses and says so.
          const ready = link.path === '/about' && waiting !== null;
          const title = ready ? t('update.aboutTooltip', { version: waiting.version }) : t(link.labelKey);
          return (
            <NavButton
              key={link.path}
              path={link.path}
              className={ready ? 'footer-button update-ready' : 'footer-button'}
              title={title}
              aria-label={title}
              data-testid={ready ? 'about-update-ready' : undefined}
            >
              <Icon size={16} />
            </NavButton>
          );
        })}
        <StatusIcon />
      </div>
    </nav>
  );
}
