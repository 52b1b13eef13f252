// @vitest-environment node
// The program's own failure texts reach the page in the user's language,
// nested ones too, while the English text (and its code) stays what logs and
// the classifiers read. Each row drives the real code that fails.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStore } from '../cleanup/memoryStore';
import { uninstallFakeBridge } from '../bridge/fake';
import { sendReportZip, loadPreview } from '../diagnostics/report';
import { checkCompanionHealth } from '../config/companionHealth';
import { companionOnce } from '../config/companionOnce';
import { setLanguage } from '../i18n';
import { FakeSocket } from '../recorder/fakeSocket';
import { classifyServerError, errorText, rawErrorText } from './errorCodes';

afterEach(() => {
  vi.useRealTimers();
  setLanguage('zh-CN');
  uninstallFakeBridge();
});

/** A health check as the pages make it, its verdict's failure thrown. */
async function checkHealth(base: string, fetcher: typeof fetch): Promise<void> {
  const verdict = await checkCompanionHealth(base, fetcher);
  if ('failure' in verdict) throw verdict.failure;
}

const never = (() => new Promise<Response>(() => undefined)) as unknown as typeof fetch;
const notJson = (async () => new Response('<html>proxy</html>', { status: 200 })) as unknown as typeof fetch;

/** Runs the failing call with time moving on until it settles, and answers its failure. */
async function failureOf(run: () => Promise<unknown>): Promise<unknown> {
  vi.useFakeTimers();
  let failure: unknown = 'it did not fail';
  const settled = run().then(
    () => undefined,
    (e: unknown) => {
      failure = e;
    },
  );
  await vi.advanceTimersByTimeAsync(200_000);
  await settled;
  return failure;
}

interface Case {
  name: string;
  run(): Promise<unknown>;
  english: string;
  chinese: string;
  /** The classifier's reading, where a page classifies this failure. */
  code?: string;
}

const CASES: Case[] = [
  {
    name: 'an upload that gets no answer',
    run: () => {
      installMemoryStore().fake.answer('read_diagnostics_zip_bytes', new Uint8Array([80, 75]));
      return sendReportZip('/z.zip', never);
    },
    english: 'Upload failed: Request timed out after 120000 ms',
    chinese: '上传失败：请求在 120000 毫秒后超时',
  },
  {
    name: 'a report archive that cannot be read back',
    run: () => {
      installMemoryStore().fake.answer('read_diagnostics_zip_bytes', new Uint8Array());
      return sendReportZip('/z.zip', never);
    },
    english: 'Failed to read diagnostics zip',
    chinese: '没能读取诊断包',
  },
  {
    name: 'a preview with no answer',
    run: () => {
      const { fake } = installMemoryStore();
      fake.answer('get_diagnostics_preview', null).answer('collect_settings', {});
      return loadPreview('today');
    },
    english: 'Failed to collect diagnostics preview',
    chinese: '没能生成诊断摘要',
  },
  {
    name: 'a health check that gets no answer',
    run: () => checkHealth('http://127.0.0.1:9', never),
    english: 'Request timed out after 5000 ms',
    chinese: '请求在 5000 毫秒后超时',
    code: 'server_timeout',
  },
  {
    name: 'a health answer that is a web page',
    run: () => checkHealth('http://127.0.0.1:9', notJson),
    english: 'vokra_error:server_not_vokra:the health answer is not JSON',
    chinese: '健康检查的回答不是 JSON',
    code: 'server_not_vokra',
  },
  {
    name: 'a retranscription the server never answers',
    run: () => {
      FakeSocket.created = [];
      const run = companionOnce({
        url: 'ws://x', start: {}, pcm: new Uint8Array(4), frameBytes: 4, timeoutMs: 30_000, doneEndsRun: true, failOnClose: true,
        texts: { timeout: 'failure.retranscribeTimedOut', serverError: 'failure.backendError', socketError: 'failure.socketError' },
        socketFactory: (url) => new FakeSocket(url) as unknown as WebSocket,
      });
      FakeSocket.latest().open();
      return run;
    },
    english: 'Retranscription timed out',
    chinese: '重新识别超时',
  },
];

describe('own failure texts', () => {
  it.each(CASES)('$name: shown in Chinese, English underneath', async ({ run, english, chinese, code }) => {
    setLanguage('zh-CN');
    const failure = await failureOf(run);
    expect(errorText(failure)).toBe(chinese);
    expect(rawErrorText(failure)).toBe(english);
    if (code) expect(classifyServerError(failure, true).code).toBe(code);
    setLanguage('en');
    expect(errorText(failure)).toBe(english.replace(/^vokra_error:\w+:/, ''));
  });

  it('a server\'s own words inside a failure stay as they came', async () => {
    setLanguage('zh-CN');
    FakeSocket.created = [];
    const run = companionOnce({
      url: 'ws://x', start: {}, pcm: new Uint8Array(4), frameBytes: 4, timeoutMs: 30_000, doneEndsRun: true, failOnClose: true,
      texts: { timeout: 'failure.retranscribeTimedOut', serverError: 'failure.backendError', socketError: 'failure.socketError' },
      socketFactory: (url) => new FakeSocket(url) as unknown as WebSocket,
    });
    const socket = FakeSocket.latest();
    socket.open();
    socket.receive({ type: 'error', message: 'model overloaded' });
    expect(errorText(await run.catch((e: unknown) => e))).toBe('model overloaded');
  });
});
