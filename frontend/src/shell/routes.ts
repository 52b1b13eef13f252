// The main window's routes live in the URL fragment, so the page is served
// as one file. A route whose page is not built yet has no sidebar entry.

export type RoutePath =
  | '/'
  | '/history'
  | '/hotwords'
  | '/voice-engine'
  | '/ai-instructions'
  | '/ai-service'
  | '/settings'
  | '/about'
  | '/diagnostics';

export const REDIRECTS: Readonly<Record<string, RoutePath>> = {
  '/favorites': '/history',
  '/dictionary': '/hotwords',
};

export interface NavLink {
  path: RoutePath;
  labelKey: string;
}

export const NAV_GROUPS: readonly (readonly NavLink[])[] = [
  [
    { path: '/', labelKey: 'nav.home' },
    { path: '/history', labelKey: 'nav.history' },
  ],
  [
    { path: '/voice-engine', labelKey: 'nav.voiceEngine' },
    { path: '/hotwords', labelKey: 'nav.hotwords' },
    { path: '/ai-instructions', labelKey: 'nav.aiInstructions' },
    { path: '/ai-service', labelKey: 'nav.aiService' },
  ],
];

export const FOOTER_LINKS: readonly NavLink[] = [
  { path: '/settings', labelKey: 'nav.settings' },
  { path: '/about', labelKey: 'nav.about' },
  { path: '/diagnostics', labelKey: 'diagnostics.title' },
];

const KNOWN: ReadonlySet<string> = new Set<RoutePath>([
  '/',
  '/history',
  '/hotwords',
  '/voice-engine',
  '/ai-instructions',
  '/ai-service',
  '/settings',
  '/about',
  '/diagnostics',
]);

/** The route a path lands on: redirects applied, anything unknown lands on Home. */
export function resolveRoute(path: string): RoutePath {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const target = REDIRECTS[trimmed] ?? trimmed;
  return KNOWN.has(target) ? (target as RoutePath) : '/';
}

/** Only links to pages that exist are shown. */
export function visibleLinks(links: readonly NavLink[], built: ReadonlySet<RoutePath>): NavLink[] {
  return links.filter((link) => built.has(link.path));
}
