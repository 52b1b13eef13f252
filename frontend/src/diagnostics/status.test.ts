// @vitest-environment node
// The status check in each work mode, against the in-memory bridge; the
// companion server's check reaches a small server on 127.0.0.1.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { WebSocket as WsSocket, WebSocketServer } from 'ws';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import type { ProbeSocket } from '../config/companionHealth';
import { initRuntimeConfig } from '../config/runtimeConfig';
import { fetchTestClip, testSpeechProfile } from '../pages/voice-engine/cloud/cardLogic';
import { newProfile, saveSpeechProfiles, type SpeechProfile } from '../config/speechCatalogue';
import { runStatusCheck, type StatusItem } from './status';

let server: Server;
let health = 200;
let healthBody = '{"asr":true,"llm":true}';
let base = '';
// Whether the dictation socket's upgrade is answered, as a proxy may not pass it.
let upgrades = true;
const upgraded = new Set<{ destroy(): void }>();
const openWs = (url: string) => new WsSocket(url) as unknown as ProbeSocket;
const check = () => runStatusCheck(fetch, openWs);

const brief = (items: StatusItem[]) => items.map((i) => [i.id, i.status, 'text' in i.detail ? i.detail.text : i.detail.key]);

async function setUp(settings: Record<string, unknown>): Promise<FakeBridge> {
  const { fake } = installMemoryStore({ backendBaseUrl: base, ...settings });
  await initRuntimeConfig();
  return fake;
}

describe('status check', () => {
  beforeEach(async () => {
    health = 200;
    healthBody = '{"asr":true,"llm":true}';
    upgrades = true;
    server = createServer((_req, res) => res.writeHead(health).end(healthBody));
    const sockets = new WebSocketServer({ noServer: true });
    server.on('upgrade', (req, socket, head) => {
      upgraded.add(socket);
      if (upgrades) sockets.handleUpgrade(req, socket, head, () => undefined);
      else socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n');
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterEach(async () => {
    uninstallFakeBridge();
    for (const socket of upgraded) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  });

  it('server mode: the companion server answers or not; recognition and AI come from it', async () => {
    await setUp({ workMode: 'server' });
    expect(brief(await check())).toEqual([
      ['mode', 'ok', 'diagnostics.mode.server'],
      ['server', 'ok', 'diagnosticsPage.serverOk'],
      ['asr', 'ok', 'diagnostics.fromServer'],
      ['ai', 'ok', 'diagnostics.fromServer'],
    ]);
    health = 503;
    const [, failed] = await check();
    expect(failed).toMatchObject({ status: 'error', detail: { key: 'diagnosticsPage.serverFailed', params: { message: 'HTTP 503' } } });
  });

  it('server mode: recognition and clean-up are ok only when the server answers that it can do them', async () => {
    const fake = await setUp({ workMode: 'server' });
    const ok = ['server', 'ok', 'diagnosticsPage.serverOk'];
    const lost = [['asr', 'error', 'connection.disconnected'], ['ai', 'error', 'connection.disconnected']];
    // Another web server at the address is no Vokra service: nothing it would provide is there.
    const notVokra = [['server', 'error', 'serverAddress.notVokra'], ...lost];
    const cases: Array<[string, number, string, string[][], boolean?]> = [
      ['no recogniser', 200, '{"asr":false,"llm":true}', [ok, ['asr', 'error', 'serverAddress.asrNotReady'], ['ai', 'ok', 'diagnostics.fromServer']]],
      ['no language model', 200, '{"asr":true,"llm":false}', [ok, ['asr', 'ok', 'diagnostics.fromServer'], ['ai', 'error', 'desktopTexts.serverNoCleanup']]],
      ['no answer', 502, '', [['server', 'error', 'diagnosticsPage.serverFailed'], ...lost]],
      ['a web page', 200, '<!doctype html><title>Router</title>', notVokra],
      ['JSON without the flags', 200, '{"ok":true}', notVokra],
      // Behind a proxy that passes the health request but not the socket's upgrade.
      ['a refused dictation socket', 200, '{"asr":true,"llm":true}', [
        ['server', 'error', 'serverAddress.socketRefused'], ['asr', 'error', 'connection.socketRefused'], ['ai', 'error', 'connection.socketRefused'],
      ], false],
    ];
    for (const [name, status, body, expected, answered = true] of cases) {
      health = status;
      healthBody = body;
      upgrades = answered;
      expect(brief(await check()).slice(1), name).toEqual(expected);
    }
    // The user's own AI service cleans up in server mode: it is the one checked.
    await fake.invoke('store_set', { key: 'server.aiSource', value: 'custom' });
    expect((await check())[3]).toMatchObject({ id: 'ai', status: 'error', detail: { key: 'diagnostics.incomplete' } });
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
    // The error table's sentence, never the raw structured string.
    expect('text' in items[1].detail && items[1].detail.text).toMatch(/ — 密钥被拒绝。/);
    expect(JSON.stringify(items)).not.toContain('vokra_error');
    expect(fake.callsOf('test_asr_connection')[0]).toMatchObject({ config: { provider: 'qwen_omni', api_key: 'k', extra: { model: 'qwen3-omni-flash-realtime' } } });
    expect(items[2]).toMatchObject({ id: 'ai', status: 'error', detail: { key: 'diagnostics.incomplete' } });
  });

  it('cloud mode: the active service is tested with what its card test sends', async () => {
    const services: Array<[string, Partial<SpeechProfile>]> = [
      ['a compatible service on its own endpoint', { provider: 'openai_compat', model: 'whisper-1', apiUrl: 'http://127.0.0.1:9/v1', protocol: 'transcriptions', apiKey: 'k1' }],
      ['a recognise-and-clean model with its prompt and relay', { provider: 'qwen', model: 'qwen3.8-omni-flash', apiUrl: 'http://127.0.0.1:9/relay', omniPrompt: 'tidy it', apiKey: 'sk-2' }],
      ['an omni model named by its API name', { provider: 'qwen', model: 'qwen3.5-omni-plus', omniPrompt: 'p', apiKey: 'sk-3' }],
      ['the legacy Doubao console with its App ID', { provider: 'doubao', model: 'Doubao-Seed-ASR-2.0', console: 'legacy', apiKey: 'token', appId: '42' }],
    ];
    for (const [name, fields] of services) {
      const fake = await setUp({ workMode: 'cloud_api', aiEnabled: false });
      const other = { ...newProfile('groq'), id: 'other', apiKey: 'g' };
      const profile = { ...newProfile(fields.provider), ...fields, id: 'active' };
      await saveSpeechProfiles({ profiles: [other, profile], activeId: 'active', orphans: [] });
      fake.answer('test_asr_connection', { ok: true, message: '', elapsed_ms: 5, detail: '' });
      fake.answer('get_test_audio_b64', btoa('\0'.repeat(48)));
      fake.answer('cloud_transcribe', { text: 'hello' });
      const [, asr] = await runStatusCheck();
      expect(asr.status, name).toBe('ok');
      await testSpeechProfile(profile, await fetchTestClip());
      const sentByCard = (fake.callsOf('cloud_transcribe')[0] as { request: { asr_config: unknown } }).request.asr_config;
      expect(fake.callsOf('test_asr_connection')[0], name).toEqual({ config: sentByCard });
      uninstallFakeBridge();
    }
  });

  it('a failing service or model shows the error table sentence, not the structured string', async () => {
    const fake = await setUp({ workMode: 'cloud_api', 'cloudAsr.provider': 'openai_compat', 'cloudAsr.model': 'whisper-1', 'cloudAsr.apiKey': 'k',
      'cloudAi.provider': 'deepseek', 'cloudAi.apiUrl': 'http://127.0.0.1:9', 'cloudAi.apiKey': 'sk-x', 'cloudAi.model': 'm' });
    const cases: Array<[string, 'answer' | 'fail', string, RegExp]> = [
      // Told by its own words: nothing says a connection failed.
      ['no endpoint', 'answer', 'vokra_error:connect_failed:No endpoint address configured for this service', / — (?!连接失败)\S.*endpoint|没有.*地址/],
      ['silent peer', 'fail', 'vokra_error:provider_timeout:no answer in 10 s', / — 等待供应商响应超时，稍后再试。$/],
      ['plain text', 'answer', 'HTTP 429 slow down', / — 被供应商限流。/],
    ];
    for (const [name, how, message, shown] of cases) {
      for (const cmd of ['test_asr_connection', 'test_ai_connection']) {
        if (how === 'fail') fake.fail(cmd, message);
        else fake.answer(cmd, { ok: false, message, elapsed_ms: 1, detail: '' });
      }
      const items = await runStatusCheck();
      for (const id of ['asr', 'ai']) {
        const item = items.find((i) => i.id === id)!;
        expect(item.status, `${name} ${id}`).toBe('error');
        expect('text' in item.detail && item.detail.text, `${name} ${id}`).toMatch(shown);
      }
    }
  });

  it('local mode: the model, the engine and its devices; an engine failure is its own item', async () => {
    const fake = await setUp({ workMode: 'local', 'localAsr.modelId': 'tiny', aiEnabled: false });
    fake.answer('list_downloaded_models', [{ id: 'tiny', name: 'Tiny', complete: true }]);
    fake.answer('gguf_asr_diagnostics', { current_backend: 'CPU', process_memory_mb: 120, native_version: '1.0', devices: [] });
    expect(brief(await runStatusCheck()).slice(1, 4)).toEqual([
      ['asr', 'ok', 'tiny'],
      ['engine', 'ok', 'diagnostics.localEngineDetail'],
      ['compute', 'error', 'diagnostics.noCompute'],
    ]);
    fake.answer('gguf_asr_diagnostics', { devices: [{ name: 'Vulkan0', kind: 'gpu', memory_mb: 8192 }, { name: 'Intel(R) Xeon(R) Processor', kind: 'cpu', memory_mb: 0 }] });
    expect((await runStatusCheck())[3]).toMatchObject({ status: 'ok', detail: { text: 'Vulkan0（GPU，8 GB）、Intel Xeon Processor（CPU）' } });
    fake.fail('gguf_asr_diagnostics', 'engine gone');
    expect(brief(await runStatusCheck()).slice(1, 3)).toEqual([
      ['asr', 'ok', 'tiny'],
      ['engine', 'error', 'engine gone'],
    ]);
  });

  it('local mode: a selected model that is not on disk, or only partly, cannot dictate', async () => {
    const fake = await setUp({ workMode: 'local', 'localAsr.modelId': 'tiny', aiEnabled: false });
    fake.answer('gguf_asr_diagnostics', { devices: [] });
    for (const list of [[], [{ id: 'tiny', name: 'Tiny', complete: false }], [{ id: 'other', name: 'Other', complete: true }]]) {
      fake.answer('list_downloaded_models', list);
      expect((await runStatusCheck())[1], JSON.stringify(list)).toMatchObject({
        status: 'error',
        detail: { text: 'tiny — 所选模型还没有下载，快捷键不会有反应。请下载它，或选一个已下载的模型。' },
      });
    }
    fake.fail('list_downloaded_models', 'disk gone');
    expect((await runStatusCheck())[1]).toMatchObject({ status: 'error', detail: { text: 'tiny — 读取本地模型列表失败' } });
  });
});
