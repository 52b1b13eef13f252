import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeSocket } from '../recorder/fakeSocket';
import { companionOnce } from '../config/companionOnce';
import { correctionDiff, correctionId, normaliseText, submitAsrCorrection, withdrawAsrCorrection } from './corrections';
import {
  clockText,
  displayText,
  downloadFileName,
  editPatch,
  editRows,
  groupByDay,
  highlightPieces,
  isEmptyRecord,
  paragraphs,
  voiceLengthSec,
  type HistoryRecord,
} from './historyView';
import { isRawResult } from './retranscribe';

vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  readAudioFileBytes: vi.fn(async (path: string) => (path === 'big.wav' ? new Uint8Array(10_485_761) : path === 'ok.wav' ? new Uint8Array(100) : null)),
  getClientRuntimeInfo: vi.fn(async () => ({ deviceId: 'dev-1', clientVersion: '0.2.5' })),
}));

const record = (fields: Partial<HistoryRecord>): HistoryRecord => ({ id: 'r', timestamp: 0, ...fields });

describe('history rows', () => {
  it('show the cleaned text, else the raw one; an empty record has neither and counts nothing', () => {
    expect(displayText(record({ llmText: 'clean', asrText: 'raw' }))).toBe('clean');
    expect(displayText(record({ llmText: '', asrText: 'raw' }))).toBe('raw');
    expect(isEmptyRecord(record({ isEmpty: true, llmText: 'x' }))).toBe(true);
    expect(isEmptyRecord(record({ charCount: 0 }))).toBe(true);
    expect(isEmptyRecord(record({ charCount: 3 }))).toBe(false);
  });

  it.each([
    [{ durationSec: 2.5, asrDurationSec: 9 }, 2.5],
    [{ durationSec: 0, asrDurationSec: 3, audioDurationSec: 9 }, 3],
    [{ durationSec: Number.NaN, asrDurationSec: -1, audioDurationSec: 4 }, 4],
    [{ durationSec: 'long' }, 0],
  ])('voice length of %o is %d', (fields, seconds) => {
    expect(voiceLengthSec(record(fields as Partial<HistoryRecord>))).toBe(seconds);
  });

  it('group by local day, newest day first, keeping the answer order inside a day', () => {
    const now = new Date(2025, 4, 3, 15, 0);
    const at = (d: number, h: number) => new Date(2025, 4, d, h).getTime();
    const groups = groupByDay(
      [record({ id: 'a', timestamp: at(3, 9) }), record({ id: 'b', timestamp: at(3, 14) }), record({ id: 'c', timestamp: at(2, 23) }), record({ id: 'd', timestamp: at(1, 8) })],
      now,
      'en',
    );
    expect(groups.map((g) => g.records.map((r) => r.id).join(''))).toEqual(['ab', 'c', 'd']);
    expect(groups.map((g) => g.label)).toEqual(['今天 · May 3', '昨天 · May 2', 'May 1, 2025']);
  });

  it('highlight each occurrence left to right without overlap, ignoring case', () => {
    expect(highlightPieces('Aaa aa', 'aa')).toEqual([
      { text: 'Aa', hit: true },
      { text: 'a ', hit: false },
      { text: 'aa', hit: true },
    ]);
    expect(highlightPieces('50% done', ' 50% ')).toEqual([
      { text: '50%', hit: true },
      { text: ' done', hit: false },
    ]);
    expect(highlightPieces('text', '  ')).toEqual([{ text: 'text', hit: false }]);
  });

  it('split paragraphs at two or more line breaks only', () => {
    expect(paragraphs('a\nb\n\n\nc')).toEqual(['a\nb', 'c']);
    expect(paragraphs('one')).toEqual(['one']);
  });

  it('name a download after the local time and show playback times floored', () => {
    expect(downloadFileName(new Date(2025, 4, 3, 14, 25, 1).getTime())).toBe('vokra_20250503_142501.wav');
    expect(clockText(61.9)).toBe('01:01');
    expect(clockText(6000)).toBe('100:00');
    expect(clockText(Number.NaN)).toBe('00:00');
  });

  it('store an edit only when the text changed; a cleared text is empty', () => {
    const r = record({ llmText: 'same' });
    expect(editPatch(r, 'same', 1)).toBeNull();
    expect(editPatch(r, '  ', 7)).toEqual({ llmText: '  ', charCount: 2, isEmpty: true, manualEditedAt: 7 });
    expect(editPatch(r, '😀', 7)?.charCount).toBe(2);
    expect([editRows('a'), editRows('a\nb\nc'), editRows('\n'.repeat(40))]).toEqual([2, 3, 12]);
  });
});

describe('one recognition over its own socket', () => {
  beforeEach(() => {
    FakeSocket.created = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  const start = (options: Partial<Parameters<typeof companionOnce>[0]> = {}) =>
    companionOnce({
      url: 'ws://x',
      start: { cmd: 'start' },
      pcm: new Uint8Array(99_956),
      frameBytes: 32_000,
      timeoutMs: 30_000,
      texts: { timeout: 'failure.retranscribeTimedOut', serverError: 'failure.backendError', socketError: 'failure.socketError' },
      doneEndsRun: true,
      failOnClose: true,
      socketFactory: (url) => new FakeSocket(url) as unknown as WebSocket,
      ...options,
    });

  it('sends start, the PCM in frames of the given size, then stop', async () => {
    const run = start();
    const socket = FakeSocket.latest();
    socket.open();
    expect(socket.sent.map((m) => (typeof m === 'string' ? JSON.parse(m).cmd : m.length))).toEqual(['start', 32_000, 32_000, 32_000, 3_956, 'stop']);
    socket.receive('not json');
    socket.receive({ type: 'final', asr_text: 'hello' });
    await expect(run).resolves.toMatchObject({ asr_text: 'hello' });
  });

  it.each([
    ['done before a final is an empty result', (s: FakeSocket) => s.receive({ type: 'done' }), { ok: {} }],
    ['an error message fails with its text', (s: FakeSocket) => s.receive({ type: 'error', message: 'busy' }), { err: 'busy' }],
    ['an error without text', (s: FakeSocket) => s.receive({ type: 'error' }), { err: 'backend error' }],
    ['a close before the end', (s: FakeSocket) => s.drop(1011), { err: 'WebSocket closed unexpectedly, code=1011' }],
    ['a silent server', () => vi.advanceTimersByTime(30_000), { err: 'Retranscription timed out' }],
  ])('%s', async (_name, act, expected) => {
    const run = start();
    const socket = FakeSocket.latest();
    socket.open();
    act(socket);
    if ('ok' in expected) await expect(run).resolves.toEqual(expected.ok);
    else await expect(run).rejects.toThrow(expected.err);
  });

  it('a test run waits past a close until its time limit', async () => {
    const run = start({ doneEndsRun: false, failOnClose: false, texts: { timeout: 'asrTest.timeout', serverError: 'asrTest.serverError', socketError: 'asrTest.wsFailed' } });
    const socket = FakeSocket.latest();
    socket.open();
    socket.drop(1000);
    socket.receive({ type: 'done' });
    vi.advanceTimersByTime(30_000);
    await expect(run).rejects.toThrow('timed out');
  });

  it('closes its socket when the time runs out', async () => {
    const run = start();
    FakeSocket.latest().open();
    vi.advanceTimersByTime(30_000);
    await expect(run).rejects.toThrow();
    expect(FakeSocket.latest().closedWith).not.toBeNull();
  });
});

describe('transcription corrections', () => {
  it.each([
    ['a/b', 'c-ab0000'],
    ['x', 'c-x00000'],
    ['é-1_2', 'c--1_200'],
    ['z'.repeat(80), `c-${'z'.repeat(62)}`],
  ])('record %s sends correction id %s', (id, expected) => {
    expect(correctionId(id)).toBe(expected);
  });

  it('normalise line ends and surrounding space', () => {
    expect(normaliseText(' a\r\nb\rc \n')).toBe('a\nb\nc');
  });

  it('count separate changes; a deletion followed by an insertion is one', () => {
    expect(correctionDiff('go forward ten meters', 'go forward ten feet').changes).toBe(1);
    expect(correctionDiff('the cat sat on the mat', 'a cat sat on a mat').changes).toBe(2);
    expect(correctionDiff(' same\r\n', 'same')).toEqual({ segments: [{ kind: 'same', text: 'same' }], changes: 0 });
    expect(correctionDiff('', '')).toEqual({ segments: [], changes: 0 });
  });

  const answer = (status: number, body: unknown) => vi.fn(async () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }));
  const base = { id: 'a/b', asrText: 'raw words', audioFilePath: 'ok.wav', workMode: 'server' };

  it.each([
    [{ ...base, asrText: '  ' }, 'fixed', null, { ok: false, code: 'no_change', status: 0 }],
    [base, ' raw words\r\n', null, { ok: false, code: 'no_change', status: 0 }],
    [{ ...base, audioFilePath: '' }, 'fixed', null, { ok: false, code: 'audio_missing', status: 0 }],
    [{ ...base, audioFilePath: 'gone.wav' }, 'fixed', null, { ok: false, code: 'audio_missing', status: 0 }],
    [{ ...base, audioFilePath: 'big.wav' }, 'fixed', null, { ok: false, code: 'audio_too_large', status: 0 }],
    [base, 'fixed', answer(201, { correction_id: 'srv-1' }), { ok: true, id: 'srv-1' }],
    [base, 'fixed', answer(200, 'not json'), { ok: true, id: 'c-ab0000' }],
    [base, 'fixed', answer(409, { error: 'already_submitted' }), { ok: true, id: 'c-ab0000' }],
    [base, 'fixed', answer(405, {}), { ok: false, code: 'not_supported', status: 405 }],
    [base, 'fixed', answer(429, { error: 'rate_limited' }), { ok: false, code: 'rate_limited', status: 429 }],
    [base, 'fixed', answer(500, { error: 'kaput' }), { ok: false, code: 'server', status: 500 }],
  ])('submit %#', async (rec, text, fetcher, expected) => {
    const fetchFn = fetcher ?? vi.fn(async () => Promise.reject(new Error('not reached')));
    expect(await submitAsrCorrection(rec, text, fetchFn as unknown as typeof fetch)).toEqual(expected);
    if (!fetcher) expect(fetchFn).not.toHaveBeenCalled();
  });

  it('send the form fields in order, with the machine and the normalised texts', async () => {
    const fetchFn = answer(200, {});
    await submitAsrCorrection({ ...base, autoAppliedHotwords: ['Vokra'] }, ' fixed\r\n', fetchFn as unknown as typeof fetch);
    const form = (fetchFn.mock.calls[0] as unknown as [string, RequestInit])[1].body as FormData;
    expect([...form.keys()]).toEqual([
      'audio', 'correction_id', 'machine_id', 'original_asr_text', 'corrected_text', 'work_mode', 'app_version', 'client_record_id', 'asr_provider', 'hotwords', 'consent_version',
    ]);
    expect([form.get('machine_id'), form.get('corrected_text'), form.get('hotwords'), form.get('consent_version')]).toEqual(['dev-1', 'fixed', '["Vokra"]', '1']);
  });

  it('a network failure is "network"; a withdraw of a sample the server no longer knows succeeds', async () => {
    const down = vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')));
    expect(await submitAsrCorrection(base, 'fixed', down as unknown as typeof fetch)).toMatchObject({ code: 'network' });
    expect(await withdrawAsrCorrection('c-1', answer(404, {}) as unknown as typeof fetch)).toBe(true);
    expect(await withdrawAsrCorrection('c-1', answer(500, {}) as unknown as typeof fetch)).toBe(false);
    expect(await withdrawAsrCorrection('c-1', down as unknown as typeof fetch)).toBe(false);
  });
});

describe('re-transcription results', () => {
  it.each([
    [{ aiStatus: 'applied', llmText: 'x', asrText: 'x' }, false],
    [{ aiStatus: 'failed', llmText: 'y', asrText: 'x' }, true],
    [{ llmText: '', asrText: 'x' }, true],
    [{ llmText: 'x', asrText: 'x' }, true],
    [{ llmText: 'y', asrText: 'x' }, false],
  ])('%o is raw: %s', (r, raw) => {
    expect(isRawResult(r)).toBe(raw);
  });
});
