// The main page's start-up, in order: failure handlers, the companion-server
// address, the language, the seeded settings, the speech provider and the
// in-window key fallback; then the shell renders and starts its services
// side by side.

import { storeGet, storeSet } from '../bridge/commands';
import { getSetting } from '../bridge/settings';
import { initRuntimeConfig } from '../config/runtimeConfig';
import { addRuntimeEvent } from '../debug/debugLog';
import { installKeyFallback } from '../hotkeys/keyFallback';
import type { Language } from '../i18n';
import { resolveAndApplyLanguage } from './languagePreference';

export const APP_VERSION = '0.2.5';

export function installFailureHandlers(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    addRuntimeEvent('error', 'window', event.error?.message || event.message || 'Uncaught error', {
      filename: event.filename,
      lineno: event.lineno,
      colno: event.colno,
    });
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    addRuntimeEvent('error', 'promise', 'Unhandled promise rejection', { reason: String(event.reason) });
  });
}

/** Settings seeded from the first resolved language; a stored value is never replaced. */
export function languageSeeds(language: Language): Array<[key: string, value: string]> {
  const en = language === 'en';
  return [
    ['localAsr.downloadSource', en ? 'HuggingFace' : 'HuggingFace Mirror'],
    ['cloudAi.provider', en ? 'openrouter' : 'deepseek'],
    ['ai.builtinPromptLanguage', en ? 'en' : 'zh-CN'],
  ];
}

export async function seedLanguageSettings(language: Language): Promise<void> {
  for (const [key, value] of languageSeeds(language)) {
    try {
      if ((await storeGet(key)) === null) await storeSet(key, value);
    } catch (error) {
      console.warn(`[startup] could not seed ${key}:`, error);
    }
  }
}

export type WorkMode = 'server' | 'cloud_api' | 'local';

export function normaliseWorkMode(value: unknown): WorkMode {
  return value === 'cloud_api' || value === 'local' ? value : 'server';
}

type ProviderFactory = (mode: WorkMode) => Promise<void>;
let providerFactory: ProviderFactory | null = null;

/** The dictation client registers how the provider of a work mode is made. */
export function registerProviderFactory(factory: ProviderFactory | null): void {
  providerFactory = factory;
}

export async function initSpeechProvider(): Promise<WorkMode | null> {
  if (!providerFactory) return null;
  let mode: WorkMode = 'server';
  try {
    mode = normaliseWorkMode(await getSetting<string>('workMode', 'server'));
  } catch (error) {
    console.warn('[startup] workMode unreadable, using server:', error);
  }
  await providerFactory(mode);
  addRuntimeEvent('info', 'recorder', 'Provider initialized', { mode });
  return mode;
}

/** Steps 2-6 (the failure handlers go in first, before the bridge is up); the caller renders the shell afterwards. */
export async function prepareMainPage(): Promise<Language> {
  await initRuntimeConfig();
  const language = await resolveAndApplyLanguage();
  await seedLanguageSettings(language);
  try {
    await initSpeechProvider();
  } catch (error) {
    addRuntimeEvent('error', 'recorder', 'Provider initialization failed', { error: String(error) });
  }
  await installKeyFallback();
  return language;
}
