// The key fields of the editors name the key as their label does, in the
// page's language: no English word for a key in a Chinese page, beyond the
// name a provider's console gives its field.

import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { installMemoryStore } from '../cleanup/memoryStore';
import { setLanguage } from '../i18n';
import { latinWordsIn } from '../i18n/latinInChinese';
import { mountPerTest, waitUntil } from '../testing/mount';
import { AiProvidersPage } from './ai-service/AiProvidersPage';
import { CloudServiceCards } from './voice-engine/cloud/CloudServiceCards';

const view = mountPerTest();
afterEach(() => setLanguage('zh-CN'));

// The editors open in dialogs outside the page.
const find = <T extends Element>(selector: string) => document.querySelector<T>(selector);
const field = (id: string) => {
  const input = find<HTMLInputElement>(`#${id}`)!;
  return { label: find(`label[for=${id}]`)!.textContent ?? '', placeholder: input.placeholder };
};
const choose = (select: HTMLSelectElement, value: string) =>
  act(async () => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });

async function openSpeechEditor(provider: string, legacy = false) {
  act(() => view.root.render(<CloudServiceCards />));
  await waitUntil(() => find('[data-testid=asr-new]:not([disabled])') !== null, 'the new-service button');
  await act(async () => find<HTMLButtonElement>('[data-testid=asr-new]')!.click());
  await waitUntil(() => find('[data-testid=asr-provider]') !== null, 'the speech editor');
  await choose(find<HTMLSelectElement>('[data-testid=asr-provider]')!, provider);
  if (legacy) await act(async () => find<HTMLButtonElement>('[role=radiogroup] [role=radio]:last-child')!.click());
  return field('asr-key');
}

async function openAiEditor() {
  act(() => view.root.render(<AiProvidersPage />));
  await waitUntil(() => find<HTMLButtonElement>('[data-testid=new-profile]:not([disabled])') !== null, 'the new-service button');
  await act(async () => find<HTMLButtonElement>('[data-testid=new-profile]')!.click());
  await waitUntil(() => find('#ai-key') !== null, 'the AI editor');
  return field('ai-key');
}

const EDITORS: [name: string, open: () => Promise<{ label: string; placeholder: string }>, en: { label: string; placeholder: string }][] = [
  ['the AI service editor', openAiEditor, { label: 'API key', placeholder: 'Paste your API key' }],
  ['the speech editor, Qwen', () => openSpeechEditor('qwen'), { label: 'API Key', placeholder: 'Paste your Alibaba Cloud Bailian API Key' }],
  ['the speech editor, Doubao\'s current console', () => openSpeechEditor('doubao'), { label: 'API Key', placeholder: 'Paste your Volcengine API Key' }],
  ['the speech editor, Doubao\'s legacy console', () => openSpeechEditor('doubao', true), { label: 'Access Token', placeholder: 'Paste your Volcengine Access Token' }],
];

describe('a key field', () => {
  it.each(EDITORS)('%s: Chinese in Chinese, as written in English', async (_name, open, english) => {
    installMemoryStore();
    setLanguage('zh-CN');
    const zh = await open();
    expect([...latinWordsIn(zh.label), ...latinWordsIn(zh.placeholder)], JSON.stringify(zh)).toEqual([]);
    expect(zh.placeholder).toContain(zh.label);
    act(() => view.root.render(<></>));
    setLanguage('en');
    expect(await open()).toEqual(english);
  });
});
