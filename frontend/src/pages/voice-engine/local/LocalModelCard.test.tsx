// The English texts of the local model cards as a user reads them on the
// page, in the states that show them: a model that can be chosen, one
// loading after it was chosen, one downloading, the whole list opened, the
// memory a model takes, a custom models folder, the compute backend's GPU
// line while a model loads and once one is in use, and the manual download
// guide. Each text is written out here, so a changed wording fails.

import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../bridge/fake';
import { setLanguage } from '../../../i18n';
import { mountPerTest } from '../../../testing/mount';
import { LocalAdvancedSettings } from './LocalAdvancedSettings';
import { LocalModelCard } from './LocalModelCard';

const view = mountPerTest();
let fake: FakeBridge;

const entry = (id: string, featured: boolean, memory_mb: number) => ({
  id, name: id, description: '', total_size_bytes: 400 * 1024 * 1024, languages_label: '', speed: 8, accuracy: 7, recommended: false, memory_mb, featured,
  sources: [{ source: 'HuggingFace', files: [{ name: `${id}.gguf`, url: `https://example.com/${id}.gguf` }] }],
});
const SELECTED = 'sensevoice-small-gguf';
const CHOOSABLE = 'funasr-nano-2512-gguf';
const MISSING = 'qwen3-asr-0.6b-gguf';
const CATALOG = [entry(SELECTED, true, 350), entry(CHOOSABLE, true, 1200), entry(MISSING, true, 900), entry('qwen3-asr-1.7b-gguf', false, 2400)];
const DOWNLOADED = [SELECTED, CHOOSABLE].map((id) => ({ id, name: id, complete: true }));
const CPU = { id: 'cpu', kind: 'cpu', name: 'CPU', memory_mb: 0, is_gpu: false };
const GPU = (id: string, name: string, memory_mb: number) => ({ id, kind: 'cuda', name, memory_mb, is_gpu: true });
const RTX = GPU('cuda:0', 'NVIDIA GeForce RTX(TM) 4070', 12 * 1024 - 6);
const never = () => new Promise(() => undefined);

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});
// Dialogs are drawn outside the card's element, so the whole document is searched.
const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const row = (id: string) => `[data-testid="model-${id}"]`;
const click = async (el: HTMLElement | null) => {
  expect(el).not.toBeNull();
  await act(async () => el!.click());
  await flush();
};
const backendLines = () => $$('[data-testid=local-backend-card] > p.small').map((p) => p.textContent);

interface Case {
  state: string;
  diagnostics?: object;
  modelsDir?: object;
  /** Brings the card into the state; the commands it starts may stay unanswered. */
  bring?(): Promise<void>;
  read(): unknown;
  want: unknown;
}

const CASES: Case[] = [
  { state: 'a downloaded model that is not in use', read: () => $(`${row(CHOOSABLE)} [data-testid=model-select]`)?.textContent, want: 'Select' },
  {
    state: 'a model loading after it was chosen',
    bring: async () => {
      fake.handle('preload_local_model', never);
      await click($(`${row(CHOOSABLE)} [data-testid=model-select]`));
    },
    read: () => $(`${row(CHOOSABLE)} [data-testid=model-select]`)?.textContent,
    want: 'Loading…',
  },
  {
    state: 'a model downloading',
    bring: async () => {
      fake.handle('download_model', never);
      await click($(`${row(MISSING)} [data-testid=model-download]`));
    },
    read: () => $(`${row(MISSING)} [data-testid=model-download]`)?.textContent?.trim(),
    want: 'Downloading…',
  },
  { state: 'the whole list opened', bring: () => click($('[data-testid=more-models]')), read: () => $('[data-testid=more-models]')?.textContent, want: 'Show less' },
  { state: 'the memory a model takes', read: () => $$(`${row(SELECTED)} .model-facts > span`).map((s) => s.textContent)[3], want: ' · ~350 MB in memory' },
  { state: 'a models folder of the user', modelsDir: { current: '/data/models', default_dir: '/home/u/models', is_custom: true }, read: () => $('[data-testid=model-storage-card] .badge')?.textContent, want: 'Custom' },
  {
    state: 'a GPU while the model loads',
    diagnostics: { devices: [CPU, RTX], current_backend: null, current_device: null, loading_model: SELECTED },
    read: backendLines,
    want: ['NVIDIA GeForce RTX 4070 (12 GB VRAM) · loading the model…', 'Leave this on Auto — recognition will prefer the GPU. Only switch to CPU if you hit compatibility or stability problems.'],
  },
  {
    state: 'a GPU in use',
    diagnostics: { devices: [CPU, RTX], current_backend: 'cuda', current_device: 'cuda:0', loading_model: null },
    read: backendLines,
    want: ['NVIDIA GeForce RTX 4070 (12 GB VRAM) · currently using CUDA', 'Leave this on Auto — recognition will prefer the GPU. Only switch to CPU if you hit compatibility or stability problems.'],
  },
  {
    state: 'one of two GPUs in use',
    diagnostics: { devices: [CPU, RTX, GPU('cuda:1', 'NVIDIA RTX A2000', 6 * 1024)], current_backend: 'cuda', current_device: 'NVIDIA RTX A2000', loading_model: null },
    read: () => backendLines()[0],
    want: 'NVIDIA GeForce RTX 4070 (12 GB VRAM), NVIDIA RTX A2000 (6 GB VRAM) · currently using NVIDIA RTX A2000',
  },
  {
    state: 'the model card on a machine with a GPU',
    diagnostics: { devices: [CPU, RTX], current_backend: null, current_device: null, loading_model: null },
    read: () => $$('[data-testid=local-model-card] > p.small.muted').map((p) => p.textContent),
    want: ['GPU detected: NVIDIA GeForce RTX 4070 (12 GB VRAM). Recognition will prefer the GPU, and any model below will run.'],
  },
  {
    state: 'the advanced section, collapsed',
    read: () => ({ open: $('[data-testid=local-advanced]')?.hasAttribute('open'), header: $$('[data-testid=local-advanced-toggle] > span').map((s) => s.textContent) }),
    want: { open: false, header: ['Advanced', 'Recognition language · Compute backend · Keeping the model loaded · Storage location'] },
  },
  {
    state: 'the manual download guide',
    bring: () => click($('[data-testid=manual-guide-link]')),
    read: () => $$('[data-testid=manual-download-guide] .guide-steps p').map((p) => p.textContent),
    want: [
      '1. Click the folder icon next to a model name to open its directory',
      '2. Copy the links below, download the files in your browser, and put them in that directory',
      "3. Reload this page and they'll be picked up automatically",
    ],
  },
];

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage('en');
  fake = installFakeBridge('main');
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the local model cards in English', () => {
  it.each(CASES)('$state', async ({ diagnostics, modelsDir, bring, read, want }) => {
    const store: Record<string, unknown> = { 'localAsr.modelId': SELECTED, 'localAsr.downloadSource': 'HuggingFace' };
    fake
      .handle('store_get', (a) => store[(a as { key: string }).key] ?? null)
      .answer('store_set', null)
      .answer('list_available_models', CATALOG)
      .answer('list_downloaded_models', DOWNLOADED)
      .answer('gguf_asr_diagnostics', diagnostics ?? { devices: [CPU], current_backend: 'cpu', current_device: null, loading_model: null })
      .answer('get_models_dir', modelsDir ?? { current: '/home/u/models', default_dir: '/home/u/models', is_custom: false });
    act(() =>
      view.root.render(
        <>
          <LocalModelCard />
          <LocalAdvancedSettings />
        </>,
      ),
    );
    await flush();
    await bring?.();
    expect(read()).toEqual(want);
  });
});

describe('a chosen model the engine cannot load', () => {
  it('is said on the card, in the words of every other view of it, and can be chosen again to load it again', async () => {
    const store: Record<string, unknown> = { 'localAsr.modelId': SELECTED, 'localAsr.downloadSource': 'HuggingFace' };
    let loads = 0;
    fake
      .handle('store_get', (a) => store[(a as { key: string }).key] ?? null)
      .handle('store_set', (a) => void (store[(a as { key: string }).key] = (a as { value: unknown }).value))
      .handle('preload_local_model', () => {
        loads += 1;
        if (loads === 1) throw `vokra_error:connect_failed:Failed to load model (${CHOOSABLE}): model load failed: load /m/model.gguf: bad model file (status 4)`;
        return null;
      })
      .answer('list_available_models', CATALOG)
      .answer('list_downloaded_models', DOWNLOADED)
      .answer('gguf_asr_diagnostics', { devices: [CPU], current_backend: 'cpu', current_device: null, loading_model: null })
      .answer('get_models_dir', { current: '/home/u/models', default_dir: '/home/u/models', is_custom: false });
    act(() => view.root.render(<LocalModelCard />));
    await flush();
    const failure = () => $('[data-testid=model-load-failure]')?.textContent ?? null;
    const again = () => $(`${row(CHOOSABLE)} [data-testid=model-select]`);

    await click(again());
    expect(store['localAsr.modelId']).toBe(CHOOSABLE);
    expect(failure()).toMatch(/^The local model couldn't be loaded/);
    expect(again()?.textContent).toBe('Select');

    await click(again());
    expect(loads).toBe(2);
    expect(failure()).toBeNull();
    expect(again()).toBeNull();
  });
});
