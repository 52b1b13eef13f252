// @vitest-environment node
// Feedback posted over real HTTP to a small server on 127.0.0.1 that
// records what it received and answers the status each test sets.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import { initRuntimeConfig } from '../config/runtimeConfig';
import { setLanguage } from '../i18n';
import { feedbackTextError, sendFeedback, transcriptPayload, transcriptPreview } from './feedback';

let server: Server;
let status = 200;
let received: Array<{ path: string; type: string; body: Record<string, unknown> }> = [];
let fake: FakeBridge;

const RECORD = {
  id: 'r1', asrText: 'go forward', llmText: 'Go forward.', durationSec: 2.5, appName: '', processName: 'notepad.exe',
  asrMs: 120, llmMs: 0, charCount: 11, isEmpty: false, autoAppliedHotwords: [], aiModel: null, timestamp: 1765000000000,
};

async function listen(): Promise<string> {
  server = createServer((req, res) => {
    let data = '';
    req.on('data', (chunk) => (data += chunk));
    req.on('end', () => {
      received.push({ path: req.url ?? '', type: req.headers['content-type'] ?? '', body: JSON.parse(data) });
      res.writeHead(status, { 'content-type': 'application/json' }).end('{"ok":true}');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
}

beforeEach(async () => {
  status = 200;
  received = [];
  const base = await listen();
  ({ fake } = installMemoryStore({ backendBaseUrl: base, workMode: 'local', 'localAsr.model': 'tiny.en', aiEnabled: false }));
  fake
    .answer('get_client_runtime_info', { deviceId: 'dev-1', clientVersion: '0.2.5', platform: 'windows', cpuCores: 8 })
    .answer('history_list', [RECORD]);
  await initRuntimeConfig();
});

afterEach(async () => {
  uninstallFakeBridge();
  await new Promise((resolve) => server.close(resolve));
});

describe('feedback', () => {
  it.each([
    ['a', 'feedback.tooShort'],
    ['  a  ', 'feedback.tooShort'],
    ['ok', null],
    ['好'.repeat(1000), null],
    ['😀'.repeat(1000), null],
    ['x'.repeat(1001), 'feedback.tooLong'],
  ])('%j → %s', (text, error) => expect(feedbackTextError(text)).toBe(error));

  it('previews the newest record: none, no speech, a failure with its reason, the cleaned text first, cut to 200 characters', () => {
    expect(transcriptPreview(null)).toBeNull();
    expect(transcriptPreview({ isEmpty: true, asrText: 'x' })).toEqual({ headingKey: 'record.noSpeech', reason: '' });
    expect(transcriptPreview({ asrText: '', llmText: '', failReasonCode: 'no_transcript' })).toEqual({ headingKey: 'record.noSpeech', reason: '' });
    setLanguage('en');
    // A failed run is told as failed, with the reason it stored.
    expect(transcriptPreview({ isEmpty: true, failReasonCode: 'local_model_unusable', failReason: 'x' })).toEqual({
      headingKey: 'recorder.recognitionFailedTitle',
      reason: "The local model couldn't be loaded: the file may be damaged, or not a model this program can run. Download it again, or pick another model.",
    });
    expect(transcriptPreview({ isEmpty: true, failReasonCode: 'connection_lost' })).toMatchObject({ headingKey: 'recorder.connectionLostTitle' });
    expect(transcriptPreview({ isEmpty: true, failReasonCode: 'something_new', failReason: 'the engine stopped' })).toEqual({
      headingKey: 'recorder.recognitionFailedTitle', reason: 'the engine stopped',
    });
    setLanguage('zh-CN');
    expect(transcriptPreview({ asrText: 'raw', llmText: '' })).toEqual({ text: 'raw' });
    expect(transcriptPreview({ asrText: 'raw', llmText: 'y'.repeat(300) })).toEqual({ text: 'y'.repeat(200) });
  });

  it('leaves out empty, zero and false fields of the transcript and cuts the texts to 5,000 characters', () => {
    expect(transcriptPayload({ ...RECORD, asrText: 'a'.repeat(6000) })).toEqual({
      asr_text: 'a'.repeat(5000), ai_text: 'Go forward.', duration_sec: 2.5, process_name: 'notepad.exe', asr_ms: 120,
      char_count: 11, record_timestamp: 1765000000000,
    });
    expect(transcriptPayload({ autoAppliedHotwords: ['Vokra'], isEmpty: true })).toEqual({ auto_applied_hotwords: ['Vokra'], is_empty: true });
  });

  it('posts the text, the newest dictation and the set-up as JSON', async () => {
    const result = await sendFeedback('  the overlay hides too soon  ', true, () => new Date('2026-12-13T10:00:00Z'));
    expect(result).toEqual({ ok: true });
    expect(received).toHaveLength(1);
    const [{ path, type, body }] = received;
    expect([path, type]).toEqual(['/api/feedback', 'application/json']);
    expect(body).toMatchObject({
      machine_id: 'dev-1', app_version: '0.2.5', timestamp: '2026-12-13T10:00:00.000Z', feedback_text: 'the overlay hides too soon',
      transcript: { asr_text: 'go forward', ai_text: 'Go forward.' },
      context: { work_mode: 'local', asr_provider: 'local', asr_model: 'tiny.en', ai_enabled: false, platform: 'windows', cpu_cores: 8, memory_mb: 0, os_version: '' },
    });
    await sendFeedback('no transcript this time', false);
    expect(received[1].body.transcript).toBeNull();
  });

  it.each([
    [429, { ok: false, errorKey: 'feedback.tooFrequent' }],
    [500, { ok: false, errorKey: 'feedback.sendFailed', params: { status: 500 } }],
    [204, { ok: true }],
  ])('answers status %i as %o', async (code, outcome) => {
    status = code;
    expect(await sendFeedback('hello there', true)).toEqual(outcome);
  });

  it('refuses a one-character text locally and reports an unreachable server as a network error', async () => {
    expect(await sendFeedback('a', true)).toEqual({ ok: false, errorKey: 'feedback.tooShort' });
    expect(received).toEqual([]);
    await new Promise((resolve) => server.close(resolve));
    server.listen(0, '127.0.0.1');
    fake.handle('store_get', (a) => ((a as { key: string }).key === 'backendBaseUrl' ? 'http://127.0.0.1:9' : null));
    await initRuntimeConfig();
    expect(await sendFeedback('hello there', true)).toEqual({ ok: false, errorKey: 'feedback.networkError' });
  });
});
