import { afterEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import { deliveryOf, loadCapabilityTable, loadDeliveryNote, noteForCapability } from './hotwordDelivery';
import { installMemoryStore } from './memoryStore';

afterEach(() => uninstallFakeBridge());

const cap = (over = {}) => ({
  streaming: 'vocabulary', buffered: 'not_wired_up', hasStreamingPath: true, streamingClientCap: 100, bufferedClientCap: null, ...over,
});

describe('hotword delivery', () => {
  it.each([
    ['vocabulary', { delivery: 'sent' }],
    ['instruction', { delivery: 'sent' }],
    ['protocol_has_no_slot', { delivery: 'notSent' }],
    ['not_wired_up', { delivery: 'notSent' }],
    ['undecided_protocol', { delivery: 'undecided', reason: 'protocol' }],
    ['unknown_provider', { delivery: 'undecided', reason: 'declaration_missing' }],
  ])('%s', (support, expected) => {
    expect(deliveryOf(support)).toEqual(expected);
  });

  it('reads the path in use, and says when the two paths differ', () => {
    expect(noteForCapability(cap(), true)).toMatchObject({ delivery: 'sent', cap: 100, pathDependent: true });
    expect(noteForCapability(cap(), false)).toMatchObject({ delivery: 'notSent', cap: null, pathDependent: true });
    expect(noteForCapability(null, true)).toMatchObject({ delivery: 'undecided', reason: 'query_failed' });
  });

  it('asks the native side in cloud mode only, with the configuration it has, and is undecided without an answer', async () => {
    const { fake } = installMemoryStore({ workMode: 'cloud_api', 'cloudAsr.provider': 'openai_compat', 'cloudAsr.model': 'm', 'cloudAsr.protocol': 'auto' });
    fake.fail('asr_hotword_capability', 'vokra_error:not_implemented:asr_hotword_capability');
    expect(await loadDeliveryNote()).toMatchObject({ delivery: 'undecided', reason: 'query_failed', spellingRestore: true });
    expect(fake.callsOf('asr_hotword_capability')).toEqual([{ provider: 'openai_compat', extra: { model: 'm' } }]);
    fake.answer('asr_hotword_capability', cap({ buffered: 'undecided_protocol', streaming: 'undecided_protocol', hasStreamingPath: false }));
    expect(await loadDeliveryNote()).toMatchObject({ delivery: 'undecided', reason: 'protocol' });

    installMemoryStore({ workMode: 'server' });
    expect(await loadDeliveryNote()).toMatchObject({ workMode: 'server', delivery: 'sent' });
  });

  it('lists every catalogue model under its platform with its service\'s delivery, or nothing without an answer', async () => {
    const { fake } = installMemoryStore();
    fake.fail('asr_hotword_capability_matrix', 'vokra_error:not_implemented:asr_hotword_capability_matrix');
    expect(await loadCapabilityTable()).toBeNull();
    fake.answer(
      'asr_hotword_capability_matrix',
      JSON.stringify({
        qwen_audio_stream: cap({ buffered: 'vocabulary', bufferedClientCap: 100 }),
        qwen_realtime: cap({ streaming: 'context', buffered: 'not_wired_up', streamingClientCap: null }),
      }),
    );
    const groups = (await loadCapabilityTable())!;
    const qwen = groups.find((g) => g.platform === 'asrProvider.qwenPlatform')!;
    // Two models of one service share its row values; each is listed by its own id.
    expect(qwen.rows.slice(0, 4)).toEqual([
      { model: 'qwen-audio-3.1-asr-flash-streaming', provider: 'qwen_audio_stream', buffered: 'sent', caps: [100, 100] },
      { model: 'qwen-audio-3.0-asr-flash-streaming', provider: 'qwen_audio_stream', buffered: 'sent', caps: [100, 100] },
      // A service the answer does not name is undecided.
      { model: 'qwen3-asr-flash', provider: 'qwen', buffered: 'undecided', caps: [] },
      { model: 'qwen3-asr-flash-realtime', provider: 'qwen_realtime', buffered: 'notSent', streaming: 'sent', caps: [] },
    ]);
    expect(groups.map((g) => g.platform)[0]).toBe('asrProvider.doubao');
  });
});
