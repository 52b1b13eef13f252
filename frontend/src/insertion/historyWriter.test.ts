import { afterEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import type { FinalResult, WorkMode } from '../recorder/types';
import { buildProviderMetadata } from './historyWriter';

afterEach(() => uninstallFakeBridge());

const result = (over: Partial<FinalResult> = {}): FinalResult => ({
  asrText: 'hi', llmText: 'Hi.', asrMs: 1, llmMs: 1, durationSec: 1, aiSource: 'custom', aiStatus: 'applied', ...over,
});

describe('which services a history record names', () => {
  it.each([
    ['server', {}, { asrModel: 'models/en-us' }, { asrProvider: 'en-us', aiProvider: undefined }],
    ['cloud_api', { 'cloudAsr.provider': 'openai_transcribe', 'cloudAi.provider': 'ollama', 'cloudAi.model': 'm1' }, {}, { asrProvider: 'gpt-transcribe', aiProvider: 'ollama', aiModel: 'm1' }],
    ['cloud_api', { 'cloudAsr.provider': '', 'cloudAsr.model': 'x' }, { aiProvider: 'groq', aiModel: 'g' }, { asrProvider: 'cloud', aiProvider: 'groq', aiModel: 'g' }],
    ['local', { 'localAsr.modelId': 'whisper-small', aiEnabled: false, 'cloudAi.provider': 'ollama' }, { aiProvider: undefined }, { asrProvider: 'whisper-small', aiProvider: undefined }],
    ['local', { 'localAsr.modelId': '', aiEnabled: true, 'cloudAi.provider': 'ollama' }, { aiProvider: undefined }, { asrProvider: 'local', aiProvider: 'ollama' }],
  ])('%s with %j names %j', async (mode, settings, over, expected) => {
    installMemoryStore(settings);
    expect(await buildProviderMetadata(mode as WorkMode, result(over))).toMatchObject(expected);
  });
});
