// @vitest-environment node
// The status check in each work mode, against the in-memory bridge; the
// companion server's check reaches a small server on 127.0.0.1.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import { initRuntimeConfig } from '../config/runtimeConfig';
import { runStatusCheck, type StatusItem } from './status';

let server: Server;
let health = 200;
let base = '';

const brief = (items: StatusItem[]) => items.map((i) => [i.id, i.status, 'text' in i.detail ? i.detail.text : i.detail.key]);

async function setUp(settings: Record<string, unknown>): Promise<FakeBridge> {
  const { fake } = installMemoryStore({ backendBaseUrl: base, ...settings });
  await initRuntimeConfig();
  return fake;
}

describe('status check', () => {
  beforeEach(async () => {
    health = 200;
    server = createServer((_req, res) => res.writeHead(health).end('{"ok":true}'));
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterEach(async () => {
    uninstallFakeBridge();
    await new Promise((resolve) => server.close(resolve));
  });

  it('server mode: the companion server answers or not; recognition and AI come from it', async () => {
    await setUp({ workMode: 'server' });
    expect(brief(await runStatusCheck())).toEqual([
      ['mode', 'ok', 'diagnostics.mode.server'],
      ['server', 'ok', 'diagnosticsPage.serverOk'],
      ['asr', 'ok', 'diagnostics.fromServer'],
      ['ai', 'ok', 'diagnostics.fromServer'],
    ]);
    health = 503;
    const [, failed] = await runStatusCheck();
    expect(failed).toMatchObject({ status: 'error', detail: { key: 'diagnosticsPage.serverFailed', params: { message: 'HTTP 503' } } });
  });

  it('cloud mode: a missing provider or key is named, a failed test carries its message, and a later check still runs', async () => {
    const fake = await setUp({ workMode: 'cloud_api', aiEnabled: false, 'cloudAsr.provider': '' });
    expect(brief(await runStatusCheck()).slice(1)).toEqual([
      ['asr', 'error', 'diagnostics.notConfiguredProvider'],
      ['ai', 'disabled', 'diagnostics.aiDisabled'],
    ]);
    await fake.invoke('store_set', { key: 'cloudAsr.provider', value: 'qwen_omni_flash' });
    expect((await runStatusCheck())[1]).toMatchObject({ status: 'error', detail: { key: 'diagnostics.missingKey' } });

    await fake.invoke('store_set', { key: 'cloudAsr.apiKey', value: 'k' });
    fake.fail('test_asr_connection', 'vokra_error:provider_bad_key:bad key');
    await fake.invoke('store_set', { key: 'aiEnabled', value: true });
    const items = await runStatusCheck();
    expect(items[1].status).toBe('error');
    expect('text' in items[1].detail && items[1].detail.text).toMatch(/ — vokra_error:provider_bad_key:bad key$/);
    expect(fake.callsOf('test_asr_connection')[0]).toMatchObject({ config: { provider: 'qwen_omni', api_key: 'k', extra: { model: 'qwen3-omni-flash-realtime' } } });
    expect(items[2]).toMatchObject({ id: 'ai', status: 'error', detail: { key: 'diagnostics.incomplete' } });
  });

  it('local mode: the model, the engine and its devices; an engine failure is its own item', async () => {
    const fake = await setUp({ workMode: 'local', 'localAsr.modelId': 'tiny', aiEnabled: false });
    fake.answer('gguf_asr_diagnostics', { current_backend: 'CPU', process_memory_mb: 120, native_version: '1.0', devices: [] });
    expect(brief(await runStatusCheck()).slice(1, 4)).toEqual([
      ['asr', 'ok', 'tiny'],
      ['engine', 'ok', 'diagnostics.localEngineDetail'],
      ['compute', 'error', 'diagnostics.noCompute'],
    ]);
    fake.answer('gguf_asr_diagnostics', { devices: [{ name: 'Vulkan0', kind: 'GPU', memory_mb: 8192 }, { name: 'CPU', kind: 'CPU', memory_mb: 0 }] });
    expect((await runStatusCheck())[3]).toMatchObject({ status: 'ok', detail: { text: 'Vulkan0（GPU，8 GB）、CPU（CPU）' } });
    fake.fail('gguf_asr_diagnostics', 'engine gone');
    expect(brief(await runStatusCheck()).slice(1, 3)).toEqual([
      ['asr', 'ok', 'tiny'],
      ['engine', 'error', 'engine gone'],
    ]);
  });
});
