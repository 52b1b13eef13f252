// The configuration window's colour themes as CSS custom properties holding
// HSL triples. An absent or unknown id selects "light", so a stored id from
// an older or newer version never leaves the page unstyled.

import { getSetting, setSetting } from '../bridge/settings';
import { StoredChoice } from '../bridge/storedChoice';

export type ThemeId = 'light' | 'dark' | 'claude';

export interface Theme {
  id: ThemeId;
  nameKey: string;
  dark: boolean;
  preview: readonly [background: string, sidebar: string, primary: string, accent: string];
  vars: Readonly<Record<string, string>>;
}

const SHARED = { '--radius': '0.5rem' };

const light: Theme = {
  id: 'light',
  nameKey: 'theme.light',
  dark: false,
  preview: ['#ffffff', '#ffffff', '#18181b', '#f4f4f5'],
  vars: {
    ...SHARED,
    '--background': '0 0% 100%',
    '--foreground': '240 10% 3.9%',
    '--card': '0 0% 100%',
    '--card-foreground': '240 10% 3.9%',
    '--primary': '240 5.9% 10%',
    '--primary-foreground': '0 0% 98%',
    '--secondary': '240 4.8% 95.9%',
    '--secondary-foreground': '240 5.9% 10%',
    '--muted': '240 4.8% 95.9%',
    '--muted-foreground': '240 3.8% 43%',
    '--accent': '240 4.8% 95.9%',
    '--accent-foreground': '240 5.9% 10%',
    '--destructive': '0 84.2% 60.2%',
    '--destructive-foreground': '0 0% 98%',
    '--destructive-strong': '0 72% 45%',
    '--border': '240 5.9% 90%',
    '--input': '240 5.9% 90%',
    '--ring': '240 5.9% 10%',
    '--sidebar-bg': '0 0% 100%',
    '--sidebar-border': '240 5.9% 92%',
    '--sidebar-item-active-bg': '240 4.8% 95.9%',
    '--sidebar-item-hover-bg': '240 4.8% 97%',
    '--sidebar-text': '240 3.8% 40%',
    '--sidebar-text-active': '240 10% 3.9%',
    '--titlebar-bg': '0 0% 100%',
    '--titlebar-text': '240 10% 3.9%',
    '--titlebar-close-hover-bg': '0 84% 50%',
    '--titlebar-close-hover-text': '0 0% 100%',
    '--input-bg': '0 0% 100%',
    '--input-border': '240 5.9% 55%',
    '--input-focus-border': '240 5.9% 40%',
    '--input-focus-ring': '240 5.9% 10% / 0.12',
    '--input-placeholder': '240 3.8% 45%',
    '--success': '142 71% 45%',
    '--success-foreground': '0 0% 100%',
    '--success-strong': '142 72% 26%',
    '--warning': '38 92% 50%',
    '--warning-foreground': '0 0% 100%',
    '--warning-strong': '32 95% 31%',
    '--info': '217 91% 60%',
    '--info-foreground': '0 0% 100%',
    '--info-strong': '221 83% 45%',
  },
};

const dark: Theme = {
  id: 'dark',
  nameKey: 'theme.dark',
  dark: true,
  preview: ['#1e1e1e', '#181818', '#569cd6', '#2d2d2d'],
  vars: {
    ...SHARED,
    '--background': '0 0% 12%',
    '--foreground': '0 0% 85%',
    '--card': '0 0% 14%',
    '--card-foreground': '0 0% 85%',
    '--primary': '210 60% 58%',
    '--primary-foreground': '0 0% 8%',
    '--secondary': '0 0% 18%',
    '--secondary-foreground': '0 0% 85%',
    '--muted': '0 0% 18%',
    '--muted-foreground': '0 0% 60%',
    '--accent': '0 0% 18%',
    '--accent-foreground': '0 0% 90%',
    '--destructive': '0 70% 55%',
    '--destructive-foreground': '0 0% 100%',
    '--destructive-strong': '0 80% 70%',
    '--border': '0 0% 22%',
    '--input': '0 0% 22%',
    '--ring': '210 60% 58%',
    '--sidebar-bg': '0 0% 9.4%',
    '--sidebar-border': '0 0% 17%',
    '--sidebar-item-active-bg': '0 0% 18%',
    '--sidebar-item-hover-bg': '0 0% 15%',
    '--sidebar-text': '0 0% 65%',
    '--sidebar-text-active': '0 0% 95%',
    '--titlebar-bg': '0 0% 9.4%',
    '--titlebar-text': '0 0% 85%',
    '--titlebar-close-hover-bg': '0 72% 48%',
    '--titlebar-close-hover-text': '0 0% 100%',
    '--input-bg': '0 0% 15%',
    '--input-border': '0 0% 48%',
    '--input-focus-border': '210 60% 58%',
    '--input-focus-ring': '210 60% 58% / 0.25',
    '--input-placeholder': '0 0% 60%',
    '--success': '142 55% 45%',
    '--success-foreground': '0 0% 100%',
    '--success-strong': '142 60% 60%',
    '--warning': '38 85% 55%',
    '--warning-foreground': '0 0% 10%',
    '--warning-strong': '38 90% 65%',
    '--info': '210 60% 58%',
    '--info-foreground': '0 0% 100%',
    '--info-strong': '210 70% 70%',
  },
};

const claude: Theme = {
  id: 'claude',
  nameKey: 'theme.warm',
  dark: false,
  preview: ['#faf9f5', '#eeece7', '#b5490f', '#eeece7'],
  vars: {
    ...light.vars,
    '--background': '40 33% 97%',
    '--foreground': '30 10% 15%',
    '--card': '40 33% 98.5%',
    '--card-foreground': '30 10% 15%',
    '--primary': '22 85% 38%',
    '--primary-foreground': '40 33% 98%',
    '--secondary': '40 14% 92%',
    '--secondary-foreground': '30 10% 20%',
    '--muted': '40 14% 92%',
    '--muted-foreground': '30 6% 39%',
    '--accent': '40 14% 92%',
    '--accent-foreground': '30 10% 15%',
    '--border': '40 10% 86%',
    '--input': '40 10% 86%',
    '--ring': '22 85% 38%',
    '--sidebar-bg': '40 14% 92%',
    '--sidebar-border': '40 10% 86%',
    '--sidebar-item-active-bg': '40 20% 97%',
    '--sidebar-item-hover-bg': '40 18% 95%',
    '--sidebar-text': '30 6% 38%',
    '--sidebar-text-active': '30 10% 12%',
    '--titlebar-bg': '40 14% 92%',
    '--titlebar-text': '30 10% 15%',
    '--input-bg': '40 33% 99%',
    '--input-border': '40 8% 50%',
    '--input-focus-border': '22 85% 38%',
    '--input-focus-ring': '22 85% 38% / 0.18',
    '--input-placeholder': '30 6% 42%',
    '--claude-accent-warm': '22 85% 38%',
    '--claude-bg-subtle': '40 20% 95%',
  },
};

export const THEMES: Readonly<Record<ThemeId, Theme>> = { light, dark, claude };
export const THEME_IDS = Object.keys(THEMES) as ThemeId[];

export const BODY_FONT = '"Microsoft YaHei", "Segoe UI", -apple-system, BlinkMacSystemFont, Roboto, sans-serif';

export function themeFor(id: unknown): Theme {
  return typeof id === 'string' && Object.prototype.hasOwnProperty.call(THEMES, id) ? THEMES[id as ThemeId] : light;
}

let currentId: ThemeId = 'light';
const listeners = new Set<() => void>();

export const currentThemeId = () => currentId;
export function subscribeTheme(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Applies a theme to the document and answers the id actually applied. */
export function applyTheme(id: unknown, root: HTMLElement = document.documentElement): ThemeId {
  const theme = themeFor(id);
  const every = new Set(THEME_IDS.flatMap((t) => Object.keys(THEMES[t].vars)));
  for (const name of every) {
    if (!(name in theme.vars)) root.style.removeProperty(name);
  }
  for (const [name, value] of Object.entries(theme.vars)) root.style.setProperty(name, value);
  if (document.body) document.body.style.fontFamily = BODY_FONT;
  root.classList.toggle('dark', theme.dark);
  for (const cls of [...root.classList]) if (cls.startsWith('theme-')) root.classList.remove(cls);
  root.classList.add(`theme-${theme.id}`);
  if (theme.id !== currentId) {
    currentId = theme.id;
    for (const listener of [...listeners]) listener();
  }
  return theme.id;
}

// The stored theme against the user's picks: a slow start-up read never undoes a pick.
const choice = new StoredChoice<ThemeId>();

export async function loadTheme(): Promise<ThemeId> {
  const ticket = choice.readSent();
  let stored: unknown = 'light';
  try {
    stored = await getSetting<string>('theme', 'light');
  } catch (error) {
    console.warn('[theme] theme unreadable, using light:', error);
  }
  choice.readArrived(ticket, themeFor(stored).id);
  return applyTheme(choice.shown());
}

/** Applies and stores a theme; a refused one is taken back, and the failure thrown. */
export async function saveTheme(id: unknown): Promise<ThemeId> {
  const before = currentId;
  const applied = themeFor(id).id;
  const mine = choice.writeSent(applied);
  applyTheme(applied);
  try {
    await setSetting('theme', applied);
  } catch (error) {
    choice.writeSettled(mine, false);
    applyTheme(choice.shown() ?? before);
    throw error;
  }
  choice.writeSettled(mine, true);
  return applied;
}
