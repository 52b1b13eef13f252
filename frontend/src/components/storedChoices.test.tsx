// A choice made while the store is still answering the page's reads is newer
// than what those reads bring: when they land late, the page keeps showing
// the choice, and the store holds it. One table of fields, each driven
// through its own page.

import { act, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../bridge/fake';
import { getAiEnabled, getServerAiSource, initAiEnabledSwitch, resetAiSwitchForTests } from '../cleanup/aiSwitch';
import { ActivePresetIndicator } from '../cleanup/presets';
import { installMemoryStore } from '../cleanup/memoryStore';
import { getLanguage, setLanguage, translate } from '../i18n';
import { AiCleanupPage } from '../pages/ai-instructions/AiCleanupPage';
import { AppRulesCard } from '../pages/ai-instructions/AppRulesCard';
import { PresetsCard } from '../pages/ai-instructions/PresetsCard';
import { AiProvidersPage } from '../pages/ai-service/AiProvidersPage';
import { HotwordsPage } from '../pages/hotwords/HotwordsPage';
import { TextFormattingCard, TextReplacementsCard } from '../pages/hotwords/TextProcessing';
import { TitleBar } from '../pages/main/TitleBar';
import { Onboarding } from '../pages/onboarding/Onboarding';
import { SelectionEditModelPicker } from '../pages/ai-instructions/SelectionEditModelPicker';
import { AppearancePage } from '../pages/settings/AppearancePage';
import { GeneralSettingsPage } from '../pages/settings/GeneralSettingsPage';
import { MicrophoneCard } from '../pages/settings/MicrophoneCard';
import { WebdavCard } from '../pages/settings/WebdavCard';
import { LocalAdvancedSettings } from '../pages/voice-engine/local/LocalAdvancedSettings';
import { LocalModelCard } from '../pages/voice-engine/local/LocalModelCard';
import { ServerLanguageCard } from '../pages/voice-engine/ServerCards';
import { VoiceEnginePage } from '../pages/voice-engine/VoiceEnginePage';
import { CloudServiceCards } from '../pages/voice-engine/cloud/CloudServiceCards';
import { mountPerTest, waitUntil } from '../testing/mount';
import { applyTheme, currentThemeId, loadTheme } from '../theme/themes';

const view = mountPerTest();
const flush = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

beforeEach(() => setLanguage('en'));
afterEach(() => {
  setLanguage('zh-CN');
  applyTheme('light');
});

const CATALOG = [{
  id: 'sensevoice-small-gguf', name: 'S', description: '', total_size_bytes: 1, languages_label: '', speed: 1, accuracy: 1, recommended: false, memory_mb: 0, featured: true,
  sources: [{ source: 'HuggingFace', files: [] }, { source: 'HuggingFace Mirror', files: [] }, { source: 'ModelScope', files: [] }],
}];
const COMPLETE_AI = { id: 'ai_b', provider: 'deepseek', name: 'B', apiUrl: 'https://api.deepseek.com/v1', model: 'deepseek-chat', apiKey: 'sk-b' };

const byTestId = (id: string) => view.host.querySelector<HTMLElement>(`[data-testid=${id}]`);
// A switch stays disabled until the stored value it shows has been read.
const usable = (id: string) => view.host.querySelector<HTMLElement>(`[data-testid=${id}]:not(:disabled)`);
const inGroup = (group: string, text: string) =>
  [...view.host.querySelectorAll<HTMLButtonElement>(`[data-testid=${group}] button`)].find((b) => b.textContent === text) ?? null;
const chosenIn = (group: string) =>
  [...view.host.querySelectorAll<HTMLButtonElement>(`[data-testid=${group}] button`)].filter((b) => b.getAttribute('aria-pressed') === 'true' || b.getAttribute('aria-checked') === 'true').map((b) => b.textContent);
const click = (el: HTMLElement | null, what: string) => {
  expect(el, what).not.toBeNull();
  return act(async () => el!.click());
};
const pick = (select: HTMLSelectElement | null, value: string) => {
  expect(select).not.toBeNull();
  return act(async () => {
    select!.value = value;
    select!.dispatchEvent(new Event('change', { bubbles: true }));
  });
};
const pressed = (id: string) => byTestId(id)?.getAttribute('aria-pressed') ?? byTestId(id)?.getAttribute('aria-checked');

interface Case {
  field: string;
  render: () => ReactElement;
  stored: Record<string, unknown>;
  /** Run before the reads are held back: the page's first reads have landed, and it reads again (a re-read on focus). */
  reread?: () => void;
  /** Only the first read of each of these keys is held back (by default every read is). */
  holdOnly?: string[];
  /** Run while the reads are held back, as the user would. */
  choose: () => Promise<void>;
  /** What the page shows afterwards, and the store. */
  shown: () => unknown;
  wantShown: unknown;
  want: Record<string, unknown>;
}

const CASES: Case[] = [
  {
    field: 'the local advanced settings',
    render: () => <LocalAdvancedSettings />,
    stored: { 'localAsr.language': 'auto', 'localAsr.unloadIdleMinutes': 0, 'localAsr.accelerator': 'auto', 'localAsr.gpuDevice': '' },
    choose: async () => {
      await click(inGroup('local-language', 'English'), 'English');
      await click(inGroup('local-unload', '10 minutes'), '10 minutes');
      await click(inGroup('local-backend', 'CPU'), 'CPU');
    },
    shown: () => [chosenIn('local-language'), chosenIn('local-unload'), chosenIn('local-backend')],
    wantShown: [['English'], ['10 minutes'], ['CPU']],
    want: { 'localAsr.language': 'en', 'localAsr.unloadIdleMinutes': 10, 'localAsr.accelerator': 'cpu' },
  },
  {
    field: 'the local model source',
    render: () => <LocalModelCard />,
    stored: { 'localAsr.downloadSource': 'HuggingFace', 'localAsr.modelId': 'sensevoice-small-gguf' },
    choose: () => click(inGroup('download-source', 'ModelScope'), 'ModelScope'),
    shown: () => chosenIn('download-source'),
    wantShown: ['ModelScope'],
    want: { 'localAsr.downloadSource': 'ModelScope' },
  },
  {
    field: 'the work mode',
    render: () => <VoiceEnginePage />,
    stored: { workMode: 'server' },
    holdOnly: ['workMode'],
    choose: () => click(byTestId('mode-local'), 'Local'),
    shown: () => pressed('mode-local'),
    wantShown: 'true',
    want: { workMode: 'local' },
  },
  {
    field: 'the server language',
    render: () => <ServerLanguageCard />,
    stored: { 'server.language': 'auto' },
    choose: () => click(inGroup('server-language', 'Chinese'), 'Chinese'),
    shown: () => chosenIn('server-language'),
    wantShown: ['Chinese'],
    want: { 'server.language': 'zh' },
  },
  {
    field: 'the overlay look',
    render: () => <AppearancePage />,
    stored: { overlayWaveTheme: 'black-rainbow', overlayWidth: 'short', overlayShowDuration: true, streamingDisplayEnabled: false },
    choose: async () => {
      await click(byTestId('wave-black-blue'), 'wave');
      await click(inGroup('overlay-width', 'Long'), 'Long');
      await click(byTestId('show-duration'), 'elapsed time');
      await click(byTestId('live-captions'), 'live captions');
    },
    shown: () => [pressed('wave-black-blue'), chosenIn('overlay-width'), pressed('show-duration'), pressed('live-captions')],
    wantShown: ['true', ['Long'], 'false', 'true'],
    want: { overlayWaveTheme: 'black-blue', overlayWidth: 'long', overlayShowDuration: false, streamingDisplayEnabled: true },
  },
  {
    field: 'the application theme, read at start-up',
    render: () => {
      void loadTheme();
      return <AppearancePage />;
    },
    stored: { theme: 'light' },
    choose: () => click(byTestId('theme-dark'), 'Dark'),
    shown: () => [pressed('theme-dark'), currentThemeId(), document.documentElement.classList.contains('theme-dark')],
    wantShown: ['true', 'dark', true],
    want: { theme: 'dark' },
  },
  {
    field: 'the interface language',
    render: () => <GeneralSettingsPage />,
    stored: { 'ui.language': 'zh-CN' },
    choose: () => click(inGroup('language-choice', 'English'), 'English'),
    shown: () => [chosenIn('language-choice'), getLanguage()],
    wantShown: [['English'], 'en'],
    want: { 'ui.language': 'en' },
  },
  {
    field: 'the microphone, with an old-style stored id to clean up',
    render: () => <MicrophoneCard />,
    stored: { selectedMic: 'default' },
    choose: () => pick(byTestId('mic-select') as HTMLSelectElement, 'usb-mic'),
    shown: () => (byTestId('mic-select') as HTMLSelectElement).value,
    wantShown: 'usb-mic',
    want: { selectedMic: 'usb-mic' },
  },
  {
    field: 'the selection-edit model, read again when the window comes back',
    render: () => <SelectionEditModelPicker />,
    stored: { 'cloudAi.profilesMigrated': true, 'cloudAi.profiles': [COMPLETE_AI], 'cloudAi.activeProfileId': 'ai_b', contextSelectionAiProfileId: '' },
    reread: () => window.dispatchEvent(new Event('focus')),
    choose: () => pick(view.host.querySelector<HTMLSelectElement>('#selection-model'), 'ai_b'),
    shown: () => view.host.querySelector<HTMLSelectElement>('#selection-model')?.value,
    wantShown: 'ai_b',
    want: { contextSelectionAiProfileId: 'ai_b' },
  },
  {
    field: 'the built-in prompts\' language',
    render: () => <PresetsCard />,
    stored: { 'ai.builtinPromptLanguage': 'zh-CN' },
    // The pick itself reads the store again; only the page's first read is late.
    holdOnly: ['ai.builtinPromptLanguage'],
    choose: async () => {
      const select = byTestId('preset-language') as HTMLSelectElement;
      await pick(select, 'en');
      // The pick has run its course (stored, re-listed) before the read lands.
      await waitUntil(() => !select.disabled && byTestId('preset-row') !== null, 'the pick to be stored and listed');
    },
    shown: () => (byTestId('preset-language') as HTMLSelectElement).value,
    wantShown: 'en',
    want: { 'ai.builtinPromptLanguage': 'en' },
  },
];

describe('a choice made before its stored value arrives', () => {
  it.each(CASES)('is kept when the read lands late: $field', async ({ render, stored: initial, reread, holdOnly, choose, shown, wantShown, want }) => {
    const { fake, store } = installMemoryStore(initial);
    let hold = !reread;
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const held: string[] = [];
    let answered = 0;
    fake.handle('store_get', async (args) => {
      const key = (args as { key: string }).key;
      // The value as it was when the page asked, delivered late.
      const then = store[key] ?? null;
      if (hold && (!holdOnly || (holdOnly.includes(key) && !held.includes(key)))) {
        held.push(key);
        await gate;
        answered += 1;
      }
      return then;
    });
    fake.handle('list_available_models', () => CATALOG);
    fake.handle('list_downloaded_models', () => []);
    fake.handle('gguf_asr_diagnostics', () => ({ devices: [], current_backend: null, current_device: null, loading_model: null }));
    fake.handle('get_models_dir', () => ({ current: '/m', default_dir: '/m', is_custom: false }));
    fake.handle('preload_local_model', () => null);
    fake.handle('set_local_model_idle_unload', () => null);
    fake.handle('get_system_ui_language', () => 'zh-CN');
    fake.handle('refresh_native_menus', () => null);
    fake.handle('get_auto_launch', () => false);
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: { enumerateDevices: async () => [{ deviceId: 'usb-mic', kind: 'audioinput', label: 'USB Mic', groupId: 'g' }, { deviceId: 'desk', kind: 'audioinput', label: 'Desk', groupId: 'h' }] },
    });
    act(() => view.root.render(render()));
    await flush();
    if (reread) {
      await waitUntil(() => shown() !== undefined, 'the page to show its field');
      hold = true;
      await act(async () => reread());
      await flush();
    }
    for (const key of Object.keys(want)) expect(held, `${key} was not being read`).toContain(key);
    await choose();
    await flush();
    release();
    // Every held read has answered, late, before anything is judged.
    await waitUntil(() => answered >= held.length, "every held read to answer");
    await flush();
    expect(Object.fromEntries(Object.keys(want).map((k) => [k, store[k]]))).toEqual(want);
    expect(shown()).toEqual(wantShown);
  }, 30_000);
});

describe('a choice the store refuses', () => {
  it('puts the stored value back and says why: the WebDAV settings, the theme', async () => {
    const { fake, store } = installMemoryStore({ 'webdav.url': 'https://dav.example/vokra', 'webdav.keepCount': 5, theme: 'light' });
    fake.handle('store_set', (args) => {
      const { key, value } = args as { key: string; value: unknown };
      if (key === 'webdav.keepCount' || key === 'theme') throw 'disk full';
      store[key] = value;
      return null;
    });
    await loadTheme();
    act(() => view.root.render(<><AppearancePage /><WebdavCard /></>));
    await waitUntil(() => byTestId('webdav-setup') !== null, 'the WebDAV card');
    await click(byTestId('webdav-setup'), 'WebDAV settings');
    const keep = document.querySelector<HTMLSelectElement>('[data-testid=webdav-keep]')!;
    await pick(keep, '10');
    await flush();
    expect(keep.value).toBe('5');
    expect(document.querySelector('[data-testid=webdav-save-error]')?.textContent).toContain('disk full');
    await click(byTestId('theme-dark'), 'Dark');
    await flush();
    expect([currentThemeId(), pressed('theme-light')]).toEqual(['light', 'true']);
    expect(byTestId('theme-error')?.textContent).toContain('disk full');
    expect(store['webdav.keepCount']).toBe(5);
  }, 30_000);

  it('keeps the stored AI service picked and says why', async () => {
    const other = { ...COMPLETE_AI, id: 'ai_c', name: 'C' };
    const { fake } = installMemoryStore({ 'cloudAi.profilesMigrated': true, 'cloudAi.profiles': [COMPLETE_AI, other], 'cloudAi.activeProfileId': 'ai_b' });
    fake.handle('store_set', () => {
      throw 'disk full';
    });
    act(() => view.root.render(<AiProvidersPage />));
    const card = (id: string) => view.host.querySelector<HTMLElement>(`[data-testid=profile-card][data-profile-id=${id}]`);
    await waitUntil(() => card('ai_c') !== null, 'the AI service cards');
    await click(card('ai_c'), 'second service');
    await waitUntil(() => byTestId('ai-message') !== null, 'the refusal to be shown');
    // The reason is a line of its own under the message: a sentence.
    expect(byTestId('ai-message')?.textContent).toContain('Disk full');
    expect([card('ai_b')?.getAttribute('aria-checked'), card('ai_c')?.getAttribute('aria-checked')]).toEqual(['true', 'false']);
  }, 30_000);
});

const typeInto = (field: HTMLTextAreaElement | HTMLInputElement | null, text: string) =>
  act(async () => {
    expect(field).not.toBeNull();
    const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(field, text);
    field!.dispatchEvent(new Event('input', { bubbles: true }));
  });
const switchIn = (id: string) => document.querySelector<HTMLElement>(`[data-testid=${id}] [role=switch]`);
const withCleanupSwitch = (page: ReactElement) => () => {
  resetAiSwitchForTests();
  void initAiEnabledSwitch();
  return page;
};
const buttonNamed = (text: string, within: ParentNode = view.host) => [...within.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text) ?? null;
const inputNamed = (label: string) => view.host.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);
const presetRow = (id: string) => view.host.querySelector<HTMLElement>(`[data-testid=preset-row][data-preset-id=${id}]`);
const keyPress = async (init: KeyboardEventInit) => {
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })));
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keyup', { bubbles: true, cancelable: true, ...init })));
};
const RULE = {
  id: 'custom_1', appId: 'custom_1', name: 'Editor', builtin: false, enabled: true, promptAppend: '',
  matcher: { processNames: ['editor.exe'], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
};

interface Refusal {
  write: string;
  render: () => ReactElement;
  stored: Record<string, unknown>;
  /** There once the page has read what it shows. */
  ready: () => Element | null;
  change: (fake: FakeBridge) => Promise<void>;
  /** What the page shows afterwards: what is stored, and anything the user typed, kept to try again. */
  shown: () => unknown;
  wantShown: () => unknown;
  errorId: string;
}

// Every control that writes a setting, each refused by a full disk: the
// page shows what is stored again and says why beside the control.
const REFUSALS: Refusal[] = [
  {
    write: 'the title bar\'s clean-up switch',
    render: withCleanupSwitch(<TitleBar />),
    stored: { aiEnabled: true },
    ready: () => usable('ai-switch'),
    change: () => click(byTestId('ai-switch'), 'clean-up switch'),
    shown: () => pressed('ai-switch'),
    wantShown: () => 'true',
    errorId: 'ai-switch-error',
  },
  {
    write: 'the clean-up on/off key, said in the title bar',
    render: withCleanupSwitch(<TitleBar />),
    stored: { aiEnabled: true },
    ready: () => usable('ai-switch'),
    change: async (fake) => {
      await act(async () => fake.fire('toggle-ai-cleanup', null));
    },
    shown: () => [pressed('ai-switch'), getAiEnabled()],
    wantShown: () => ['true', true],
    errorId: 'ai-switch-error',
  },
  {
    write: 'the clean-up page\'s switch',
    render: withCleanupSwitch(<AiCleanupPage />),
    stored: { aiEnabled: false },
    ready: () => usable('ai-cleanup-switch'),
    change: () => click(byTestId('ai-cleanup-switch'), 'clean-up switch'),
    shown: () => pressed('ai-cleanup-switch'),
    wantShown: () => 'false',
    errorId: 'ai-cleanup-error',
  },
  {
    write: 'the clean-up key field',
    render: withCleanupSwitch(<AiCleanupPage />),
    stored: { aiEnabled: true, shortcutToggleAi: '' },
    ready: () => byTestId('ai-cleanup-card')?.querySelector('[data-testid=shortcut-box]') ?? null,
    change: async () => {
      await click(byTestId('ai-cleanup-card')!.querySelector<HTMLElement>('[data-testid=shortcut-box]'), 'key field');
      await keyPress({ key: 'q', code: 'KeyQ', ctrlKey: true });
    },
    shown: () => byTestId('ai-cleanup-card')!.querySelector('[data-testid=shortcut-box]')?.textContent,
    wantShown: () => translate('shortcut.notSet'),
    errorId: 'toggle-key-error',
  },
  {
    write: 'the minimum length',
    render: withCleanupSwitch(<AiCleanupPage />),
    stored: { aiEnabled: true, aiMinDurationSec: 5 },
    ready: () => view.host.querySelector('[data-testid=min-duration]:not(:disabled)'),
    change: () => typeInto(byTestId('min-duration') as HTMLInputElement, '12'),
    shown: () => (byTestId('min-duration') as HTMLInputElement).value,
    wantShown: () => '5',
    errorId: 'min-duration-error',
  },
  {
    write: 'context-aware writing',
    render: withCleanupSwitch(<AiCleanupPage />),
    stored: { aiEnabled: true, contextAwareWritingEnabled: false },
    ready: () => view.host.querySelector('[data-testid=context-switch]:not(:disabled)'),
    change: () => click(byTestId('context-switch'), 'context switch'),
    shown: () => [pressed('context-switch'), byTestId('selection-model') === null],
    wantShown: () => ['false', true],
    errorId: 'context-error',
  },
  {
    write: 'hotword sending',
    render: withCleanupSwitch(<AiCleanupPage />),
    stored: { aiEnabled: true, injectHotwordsToPrompt: true },
    ready: () => view.host.querySelector('[data-testid=hotword-inject-switch][aria-checked=true]:not(:disabled)'),
    change: () => click(byTestId('hotword-inject-switch'), 'hotword switch'),
    shown: () => pressed('hotword-inject-switch'),
    wantShown: () => 'true',
    errorId: 'hotword-inject-error',
  },
  {
    write: 'a preset picked, and the title bar\'s tip',
    render: withCleanupSwitch(<><TitleBar /><PresetsCard /></>),
    stored: { aiEnabled: true, activePresetId: 'intent' },
    ready: () => view.host.querySelector('[data-testid=preset-row][data-preset-id=intent][aria-checked=true]'),
    change: () => click(presetRow('zh2en'), 'Chinese to English'),
    shown: () => [presetRow('intent')?.getAttribute('aria-checked'), presetRow('zh2en')?.getAttribute('aria-checked'), view.host.querySelector('.titlebar-switch')?.getAttribute('title'), ActivePresetIndicator.get().id],
    wantShown: () => ['true', 'false', translate('titleBar.presetTooltip', { name: translate('builtinPreset.intent') }), 'intent'],
    errorId: 'preset-error',
  },
  {
    write: 'an app rule\'s switch',
    render: () => <AppRulesCard />,
    stored: { appPromptRules: [RULE] },
    ready: () => byTestId('rule-switch'),
    change: () => click(byTestId('rule-switch'), 'rule switch'),
    shown: () => pressed('rule-switch'),
    wantShown: () => 'true',
    errorId: 'app-rules-error',
  },
  {
    write: 'a new app rule, kept in its form',
    render: () => <AppRulesCard />,
    stored: { appPromptRules: [] },
    ready: () => byTestId('new-rule'),
    change: async () => {
      await click(byTestId('new-rule'), 'New rule');
      await typeInto(view.host.querySelector<HTMLInputElement>('#rule-name'), 'Notes');
      await typeInto(view.host.querySelector<HTMLInputElement>('#rule-process'), 'notes.exe');
      await click(byTestId('add-rule'), 'Add');
    },
    shown: () => [view.host.querySelectorAll('[data-testid=rule-card][data-rule-id^=custom_]').length, view.host.querySelector<HTMLInputElement>('#rule-name')?.value],
    wantShown: () => [0, 'Notes'],
    errorId: 'app-rules-error',
  },
  {
    write: 'a text replacement added, back in its inputs',
    render: () => <TextReplacementsCard />,
    stored: { textReplacements: [{ id: 'r1', from: 'teh', to: 'the', enabled: true }] },
    ready: () => buttonNamed(translate('textReplace.add')),
    change: async () => {
      await typeInto(inputNamed(translate('textReplace.from')), 'Vocra');
      await typeInto(inputNamed(translate('textReplace.to')), 'Vokra');
      await click(buttonNamed(translate('textReplace.add')), 'Add');
    },
    shown: () => [view.host.querySelectorAll('[data-testid=replacement-rule]').length, inputNamed(translate('textReplace.from'))?.value, inputNamed(translate('textReplace.to'))?.value],
    wantShown: () => [1, 'Vocra', 'Vokra'],
    errorId: 'replacements-error',
  },
  {
    write: 'a text formatting switch',
    render: withCleanupSwitch(<TextFormattingCard />),
    stored: { aiEnabled: false, textPostProcess: { autoSegment: false, normalizeNumbers: false, stripTrailingPunctuation: false, punctuationToSpace: false } },
    ready: () => usable('format-autoSegment'),
    change: () => click(byTestId('format-autoSegment'), 'auto segment'),
    shown: () => pressed('format-autoSegment'),
    wantShown: () => 'false',
    errorId: 'formatting-error',
  },
  {
    write: 'a hotword group\'s switch',
    render: () => <HotwordsPage />,
    stored: {
      builtinSetWords: { ai: ['Claude'] },
      builtinSetActive: { ai: true },
      customHotwordThemes: [{ id: 'theme_1', name: 'Work', words: ['Vokra'] }],
      customThemeActive: { theme_1: false },
    },
    ready: () => switchIn('category-theme_1'),
    change: async () => {
      await click(switchIn('builtin-set-ai'), 'built-in set');
      await click(switchIn('category-theme_1'), 'category');
    },
    shown: () => [switchIn('builtin-set-ai')?.getAttribute('aria-checked'), switchIn('category-theme_1')?.getAttribute('aria-checked'), byTestId('hotword-count')?.textContent?.trim().split(' ')[0]],
    wantShown: () => ['true', 'false', '1'],
    errorId: 'hotwords-save-error',
  },
  {
    write: 'the selection prompt\'s Save, which keeps the text as typed',
    render: withCleanupSwitch(<AiCleanupPage />),
    stored: { aiEnabled: true, contextSelectionEditPrompt: 'Rewrite it.' },
    ready: () => buttonNamed(translate('settings.contextAware.editPrompt')),
    change: async () => {
      await click(buttonNamed(translate('settings.contextAware.editPrompt')), 'edit prompt');
      const field = () => document.querySelector<HTMLTextAreaElement>('[data-testid=selection-prompt] textarea');
      await waitUntil(() => field()?.value === 'Rewrite it.', 'the stored prompt in its field');
      await typeInto(field(), 'Make it shorter.');
      await click(buttonNamed(translate('common.save'), document.querySelector('[data-testid=selection-prompt]')!), 'Save');
    },
    shown: () => document.querySelector<HTMLTextAreaElement>('[data-testid=selection-prompt] textarea')?.value,
    wantShown: () => 'Make it shorter.',
    errorId: 'selection-prompt-error',
  },
  {
    write: 'the "use my own AI service" flip',
    render: () => <AiProvidersPage />,
    stored: { workMode: 'server', 'server.aiSource': 'managed' },
    ready: () => byTestId('server-source-switch'),
    change: () => click(byTestId('server-source-switch'), 'own AI service'),
    shown: () => [pressed('server-source-switch'), getServerAiSource()],
    wantShown: () => ['false', 'managed'],
    errorId: 'server-source-error',
  },
  {
    write: 'the first-run guide\'s hands-free key',
    render: () => <Onboarding onDone={() => undefined} />,
    stored: { shortcutHandsFree: 'F9' },
    ready: () => byTestId('onboarding'),
    change: async () => {
      for (let i = 0; i < 3; i++) await click(byTestId('onboarding-next'), 'next step');
      await click(document.querySelector<HTMLElement>('[data-step=try] [data-testid=shortcut-box]'), 'key field');
      await keyPress({ key: 'q', code: 'KeyQ', ctrlKey: true });
    },
    shown: () => document.querySelector('[data-step=try] [data-testid=shortcut-box]')?.textContent,
    wantShown: () => 'F9',
    errorId: 'hands-free-error',
  },
  {
    write: 'the speech service card picked',
    render: () => <CloudServiceCards />,
    stored: {
      'cloudAsr.profiles': [
        { id: 'a', provider: 'mimo', model: 'mimo-v2.5-asr', apiKey: 'k' },
        { id: 'b', provider: 'mimo', model: 'mimo-v2.5-asr', apiKey: 'k' },
      ],
      'cloudAsr.activeProfileId': 'a',
    },
    ready: () => view.host.querySelector<HTMLElement>('[data-testid=asr-card][data-profile-id=b]'),
    change: () => click(view.host.querySelector<HTMLElement>('[data-testid=asr-card][data-profile-id=b]'), 'second card'),
    shown: () => [...view.host.querySelectorAll('[data-testid=asr-card]')].map((c) => c.getAttribute('aria-checked')),
    wantShown: () => ['true', 'false'],
    errorId: 'asr-notice',
  },
];

// The store's own reason, told in the page's language.
const FULL = 'database or disk is full';
const SAID = { en: 'Couldn\'t save: database or disk is full', 'zh-CN': '保存失败：数据文件夹所在的磁盘已满' } as const;

describe.each(['en', 'zh-CN'] as const)('a write refused on a full disk, in %s', (language) => {
  it.each(REFUSALS)('shows what is stored again and says why: $write', async ({ render, stored: initial, ready, change, shown, wantShown, errorId }) => {
    setLanguage(language);
    ActivePresetIndicator.set('intent', 'Intent cleanup');
    const { fake, store } = installMemoryStore(initial);
    const before = structuredClone(store);
    fake.handle('store_set', () => {
      throw FULL;
    });
    fake.handle('list_ai_profiles', () => []);
    fake.handle('test_shortcut', () => true);
    act(() => view.root.render(render()));
    await waitUntil(() => ready() !== null, 'the page to read what it shows');

    await flush();
    await change(fake);
    await waitUntil(() => document.querySelector(`[data-testid=${errorId}]`) !== null, 'the refusal to be shown');
    await flush();
    expect(document.querySelector(`[data-testid=${errorId}]`)?.textContent).toBe(SAID[language]);
    expect(shown()).toEqual(wantShown());
    expect(store).toEqual(before);
  }, 60_000);
});

// A walk over every switch, choice and list on the pages, each on a fresh page
// whose store refuses every write: whatever control tries a write must say
// why and show what is stored again, however it writes. A control added
// later is walked too, without a line here.
const WALKED: [string, () => ReactElement][] = [
  ['the general settings', () => <GeneralSettingsPage />],
  ['the appearance page', () => <AppearancePage />],
  ['the AI clean-up page', withCleanupSwitch(<AiCleanupPage />)],
  ['the title bar', withCleanupSwitch(<TitleBar />)],
  ['the local engine settings', () => <LocalAdvancedSettings />],
  ['the voice engine page', () => <VoiceEnginePage />],
  ['the AI services page', () => <AiProvidersPage />],
  ['the text processing cards', () => <><TextFormattingCard /><TextReplacementsCard /></>],
];
const CONTROLS = '[role=switch], [role=radio], button[aria-pressed], select';
const stateOf = (el: Element) => (el instanceof HTMLSelectElement ? el.value : (el.getAttribute('aria-checked') ?? el.getAttribute('aria-pressed')));

describe.each(['en', 'zh-CN'] as const)('every control a page shows, its write refused, in %s', (language) => {
  it.each(WALKED)('%s', async (_name, render) => {
    const mount = async () => {
      setLanguage(language);
      const { fake } = installMemoryStore({ aiEnabled: true, 'ui.language': language });
      fake.handle('store_set', () => {
        throw FULL;
      });
      fake.handle('list_ai_profiles', () => []);
      fake.answer('list_available_models', CATALOG);
      act(() => view.root.render(render()));
      await waitUntil(() => view.host.querySelector(CONTROLS) !== null, 'the page to show its controls');
      await flush();
      return fake;
    };
    const count = (await mount(), view.host.querySelectorAll(CONTROLS).length);
    let written = 0;
    for (let i = 0; i < count; i++) {
      act(() => view.root.render(<></>));
      const fake = await mount();
      const control = view.host.querySelectorAll<HTMLElement>(CONTROLS)[i];
      if (control === undefined || (control as HTMLButtonElement).disabled) continue;
      const where = control.getAttribute('data-testid') ?? control.outerHTML.slice(0, 80);
      const before = stateOf(control);
      const tries = fake.callsOf('store_set').length;
      if (control instanceof HTMLSelectElement) {
        const other = [...control.options].find((o) => o.value !== before && !o.disabled);
        if (!other) continue;
        await pick(control, other.value);
      } else {
        await click(control, where);
      }
      await flush();
      if (fake.callsOf('store_set').length === tries) continue;
      written += 1;
      // Said in the control's own card, never under another one.
      const card = control.closest('.card') ?? view.host;
      await waitUntil(() => [...card.querySelectorAll('[role=alert]')].some((a) => a.textContent === SAID[language]), `the refusal beside ${where}`);
      expect(stateOf(view.host.querySelectorAll<HTMLElement>(CONTROLS)[i]), where).toBe(before);
    }
    expect(written, 'a control that tried a write').toBeGreaterThan(0);
  }, 60_000);
});
