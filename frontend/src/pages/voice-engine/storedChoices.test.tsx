// A choice made while the store is still answering the page's first reads
// is newer than what those reads bring: when they land late, the page keeps
// showing the choice, and the store holds it.

import { act, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installMemoryStore } from '../../cleanup/memoryStore';
import { setLanguage } from '../../i18n';
import { mountPerTest } from '../../testing/mount';
import { LocalAdvancedSettings } from './local/LocalAdvancedSettings';
import { LocalModelCard } from './local/LocalModelCard';
import { ServerLanguageCard } from './ServerCards';

const view = mountPerTest();
const flush = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('zh-CN'));

const CATALOG = [{
  id: 'sensevoice-small-gguf', name: 'S', description: '', total_size_bytes: 1, languages_label: '', speed: 1, accuracy: 1, recommended: false, memory_mb: 0, featured: true,
  sources: [{ source: 'HuggingFace', files: [] }, { source: 'HuggingFace Mirror', files: [] }, { source: 'ModelScope', files: [] }],
}];

interface Case {
  page: string;
  render: () => ReactElement;
  stored: Record<string, unknown>;
  /** Button texts clicked, in order, inside the given group. */
  clicks: { group: string; text: string }[];
  /** The store afterwards. */
  want: Record<string, unknown>;
}

const radio = (group: string, text: string) =>
  [...view.host.querySelectorAll<HTMLButtonElement>(`[data-testid=${group}] button`)].find((b) => b.textContent === text) ?? null;
const chosen = (group: string) =>
  [...view.host.querySelectorAll<HTMLButtonElement>(`[data-testid=${group}] button`)].filter((b) => b.getAttribute('aria-checked') === 'true' || b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent);

const CASES: Case[] = [
  {
    page: 'the local advanced settings',
    render: () => <LocalAdvancedSettings />,
    stored: { 'localAsr.language': 'auto', 'localAsr.unloadIdleMinutes': 0, 'localAsr.accelerator': 'auto', 'localAsr.gpuDevice': '' },
    clicks: [
      { group: 'local-language', text: 'English' },
      { group: 'local-unload', text: '10 minutes' },
      { group: 'local-backend', text: 'CPU' },
    ],
    want: { 'localAsr.language': 'en', 'localAsr.unloadIdleMinutes': 10, 'localAsr.accelerator': 'cpu' },
  },
  {
    page: 'the local model card',
    render: () => <LocalModelCard />,
    stored: { 'localAsr.downloadSource': 'HuggingFace', 'localAsr.modelId': 'sensevoice-small-gguf' },
    clicks: [{ group: 'download-source', text: 'ModelScope' }],
    want: { 'localAsr.downloadSource': 'ModelScope' },
  },
  {
    page: 'the server language card',
    render: () => <ServerLanguageCard />,
    stored: { 'server.language': 'auto' },
    clicks: [{ group: 'server-language', text: 'Chinese' }],
    want: { 'server.language': 'zh' },
  },
];

describe('a choice made before its stored value arrives', () => {
  it.each(CASES)('is kept when the read lands late on $page', async ({ render, stored: initial, clicks, want }) => {
    const { fake, store } = installMemoryStore(initial);
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const reads: string[] = [];
    fake.handle('store_get', async (args) => {
      const key = (args as { key: string }).key;
      // The value as it was when the page asked, delivered late.
      const then = store[key] ?? null;
      reads.push(key);
      await gate;
      return then;
    });
    fake.handle('list_available_models', () => CATALOG);
    fake.handle('list_downloaded_models', () => []);
    fake.handle('gguf_asr_diagnostics', () => ({ devices: [], current_backend: null, current_device: null, loading_model: null }));
    fake.handle('get_models_dir', () => ({ current: '/m', default_dir: '/m', is_custom: false }));
    fake.handle('preload_local_model', () => null);
    fake.handle('set_local_model_idle_unload', () => null);
    act(() => view.root.render(render()));
    await flush();
    for (const key of Object.keys(want)) expect(reads, `${key} was not being read yet`).toContain(key);
    for (const { group, text } of clicks) {
      const button = radio(group, text);
      expect(button, `${group}: ${text}`).not.toBeNull();
      await act(async () => button!.click());
      await flush();
    }
    release();
    await flush();
    expect(Object.fromEntries(Object.keys(want).map((k) => [k, store[k]]))).toEqual(want);
    for (const { group, text } of clicks) expect(chosen(group), group).toEqual([text]);
  });
});
