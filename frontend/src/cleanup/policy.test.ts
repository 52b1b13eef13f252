import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import { clearRuntimeEvents, getRuntimeEvents } from '../debug/debugLog';
import {
  classifyCleanupOutcome,
  policyFromSnapshot,
  reportCleanupOutcome,
  resetCleanupOutcomeLog,
  resolveCleanupPolicy,
  runCustomCleanup,
  type CleanupEvidence,
  type CleanupPolicy,
  type CustomCleanupInput,
} from './policy';

let store: Record<string, unknown>;
let fake: FakeBridge;

beforeEach(() => {
  ({ fake, store } = installMemoryStore());
  clearRuntimeEvents();
  resetCleanupOutcomeLog();
});

afterEach(() => {
  uninstallFakeBridge();
  vi.useRealTimers();
});

describe('resolveCleanupPolicy', () => {
  // [aiEnabled, workMode, seconds, minSec, integrated, selectionOverride, source] → [route, allowCall, reason]
  it.each([
    [false, 'server', 5, 0, false, false, 'managed', 'none', false, 'ai_off'],
    [false, 'cloud_api', 5, 0, true, true, 'managed', 'none', false, 'ai_off'],
    [true, 'server', 5, 0, false, false, 'managed', 'managed', true, undefined],
    [true, 'server', 5, 0, false, false, 'bogus', 'managed', true, undefined],
    [true, 'server', 5, 0, false, false, 'custom', 'custom', true, undefined],
    [true, 'server', 5, 0, false, true, 'managed', 'custom', true, undefined],
    [true, 'cloud_api', 5, 0, true, false, 'managed', 'integrated_asr', false, 'integrated_asr'],
    [true, 'cloud_api', 5, 0, true, true, 'managed', 'custom', true, undefined],
    [true, 'cloud_api', 5, 0, false, false, 'managed', 'custom', true, undefined],
    [true, 'local', 5, 0, false, false, 'managed', 'custom', true, undefined],
    [true, 'server', 1.5, 2, false, false, 'managed', 'managed', false, 'duration_below_min'],
    [true, 'local', 0, 2, false, false, 'managed', 'custom', false, 'duration_below_min'],
    [true, 'local', Number.NaN, 2, false, false, 'managed', 'custom', false, 'duration_below_min'],
    [true, 'local', 2, 2, false, false, 'managed', 'custom', true, undefined],
    [true, 'cloud_api', 0.5, 2, true, false, 'managed', 'integrated_asr', false, 'integrated_asr'],
  ] as const)('%s %s %ss min %s integrated %s override %s %s', (ai, mode, sec, min, integ, over, source, route, allow, reason) => {
    const policy = resolveCleanupPolicy(ai, mode, sec, min, integ, over, source);
    expect([policy.route, policy.allowCall, policy.reason]).toEqual([route, allow, reason]);
  });

  it('rounds durations to milliseconds and reads a missing snapshot as the defaults', () => {
    expect(resolveCleanupPolicy(true, 'local', 1.2345, 0.0006, false, false, 'managed')).toMatchObject({ audioMs: 1235, minAudioMs: 1 });
    expect(policyFromSnapshot(undefined, 'server', 3)).toMatchObject({ aiEnabled: true, route: 'managed', allowCall: true, minAudioMs: 0 });
    expect(policyFromSnapshot({ workMode: 'local', aiMinDurationSec: 4 }, 'server', 3)).toMatchObject({ workMode: 'local', route: 'custom', reason: 'duration_below_min' });
    expect(policyFromSnapshot({ selectionAiOverride: true }, 'cloud_api', 3, true)).toMatchObject({ route: 'custom', allowCall: true });
  });
});

const policy = (route: CleanupPolicy['route'], allowCall = true, reason?: CleanupPolicy['reason']): CleanupPolicy => ({
  aiEnabled: true, workMode: 'server', audioMs: 3000, minAudioMs: 0, route, allowCall, reason,
});

describe('classifyCleanupOutcome', () => {
  const named = { provider: 'deepseek', model: 'm' };
  it.each([
    ['empty transcript', policy('managed'), { asrTextEmpty: true, serverProvider: 'x' }, { source: 'none', status: 'skipped', reason: 'empty_asr', attempted: false, llmMs: 0 }],
    ['policy refuses', policy('custom', false, 'duration_below_min'), { llmMs: 9 }, { source: 'none', status: 'skipped', reason: 'duration_below_min', attempted: false, llmMs: 0 }],
    ['server error', policy('managed'), { serverError: 'boom', llmMs: 40 }, { source: 'server', status: 'failed', reason: 'call_failed', attempted: true, llmMs: 40, provider: 'server' }],
    ['server provider', policy('managed'), { serverProvider: 'qwen', model: 'q' }, { source: 'server', status: 'applied', attempted: true, llmMs: 0, provider: 'server', model: 'q' }],
    ['server time only', policy('managed'), { llmMs: 12 }, { source: 'server', status: 'applied', attempted: true, llmMs: 12, provider: 'server' }],
    ['server silent', policy('managed'), {}, { source: 'server', status: 'unavailable', reason: 'no_evidence', attempted: false, llmMs: 0, provider: 'server' }],
    ['incomplete', policy('custom'), { configComplete: false, llmMs: 5, ...named }, { source: 'custom', status: 'unavailable', reason: 'config_incomplete', attempted: false, llmMs: 0, ...named }],
    ['timeout', policy('custom'), { clientFailure: 'timeout', ...named }, { source: 'custom', status: 'failed', reason: 'call_timeout', attempted: true, llmMs: 0, ...named }],
    ['error', policy('custom'), { clientFailure: 'error', ...named }, { source: 'custom', status: 'failed', reason: 'call_failed', attempted: true, llmMs: 0, ...named }],
    ['empty output', policy('custom'), { clientOutputEmpty: true, llmMs: 30, ...named }, { source: 'custom', status: 'failed', reason: 'empty_output', attempted: true, llmMs: 30, ...named }],
    ['applied', policy('custom'), { llmMs: 30, ...named }, { source: 'custom', status: 'applied', attempted: true, llmMs: 30, ...named }],
  ] as Array<[string, CleanupPolicy, CleanupEvidence, object]>)('%s', (_, p, evidence, outcome) => {
    expect(classifyCleanupOutcome(p, evidence)).toEqual(outcome);
  });

  it('logs one outcome line per operation id and forgets the oldest of 200', () => {
    const op = { operationId: 'run-1', trigger: 'live' as const, serverRef: 'c7' };
    reportCleanupOutcome(op, policy('managed'), { llmMs: 10 });
    reportCleanupOutcome(op, policy('managed'), { llmMs: 10 });
    const lines = getRuntimeEvents().filter((e) => e.message === 'ai.outcome');
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatchObject({ level: 'info', source: 'ai', detail: { operationId: 'run-1', serverRef: 'c7', route: 'managed', status: 'applied', provider: 'server' } });
    for (let i = 0; i < 200; i++) reportCleanupOutcome({ operationId: `op-${i}`, trigger: 'live' }, policy('managed'), {});
    reportCleanupOutcome(op, policy('managed'), {});
    reportCleanupOutcome({ operationId: 'op-199', trigger: 'live' }, policy('managed'), {});
    // The in-memory list keeps only the newest important events; the log file gets every line.
    const forwarded = fake.callsOf('append_debug_log').filter((a) => (a as { payload: { message?: string } }).payload.message === 'ai.outcome');
    expect(forwarded).toHaveLength(202);
  });
});

describe('runCustomCleanup', () => {
  const complete = { 'cloudAi.provider': 'deepseek', 'cloudAi.apiUrl': 'https://api.example', 'cloudAi.apiKey': 'sk-1', 'cloudAi.model': 'm1' };
  const input = (over: Partial<CustomCleanupInput> = {}): CustomCleanupInput => ({
    asrText: ' 嗯今天开会 ',
    startOptions: { systemPrompt: 'SP' },
    policy: policy('custom'),
    outcomeContext: { operationId: `op-${Math.random()}`, trigger: 'live' },
    logSource: 'local',
    ...over,
  });

  it('sends the request and uses the reply', async () => {
    Object.assign(store, complete);
    fake.handle('cloud_polish', () => ({ text: '今天开会。', elapsed_ms: 321 }));
    const result = await runCustomCleanup(input());
    expect(fake.calls.find((c) => c.cmd === 'cloud_polish')?.args).toEqual({
      request: { text: ' 嗯今天开会 ', ai_config: { provider: 'deepseek', api_url: 'https://api.example', api_key: 'sk-1', model: 'm1' }, system_prompt: 'SP', text_context: null },
    });
    expect(result).toEqual({ llmText: '今天开会。', llmMs: 321, aiSource: 'custom', aiStatus: 'applied', aiProvider: 'deepseek', aiModel: 'm1', aiAttempted: true });
    expect(getRuntimeEvents().find((e) => e.message === 'ai.request')?.detail).toEqual({ logSource: 'local', route: 'custom', provider: 'deepseek', model: 'm1', asrChars: 7 });
  });

  it.each([
    ['deepseek', '', 'unavailable', 'config_incomplete'],
    ['ollama', '', 'applied', undefined],
  ])('provider %s with key %j is %s', async (provider, key, status, reason) => {
    Object.assign(store, complete, { 'cloudAi.provider': provider, 'cloudAi.apiKey': key });
    fake.handle('cloud_polish', () => ({ text: 'ok', elapsed_ms: 1 }));
    const result = await runCustomCleanup(input());
    expect([result?.aiStatus, result?.aiReason]).toEqual([status, reason]);
    expect(fake.calls.some((c) => c.cmd === 'cloud_polish')).toBe(status === 'applied');
  });

  it('gives up at 8,000 ms and ignores the late answer', async () => {
    vi.useFakeTimers();
    Object.assign(store, complete);
    let answer: (value: unknown) => void = () => undefined;
    fake.handle('cloud_polish', () => new Promise((resolve) => (answer = resolve)));
    const pending = runCustomCleanup(input());
    await vi.advanceTimersByTimeAsync(7999);
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(2);
    answer({ text: 'late', elapsed_ms: 8001 });
    const result = await pending;
    expect(result).toMatchObject({ llmText: ' 嗯今天开会 ', aiStatus: 'failed', aiReason: 'call_timeout', aiAttempted: true });
    expect(getRuntimeEvents().find((e) => e.message === 'Custom AI cleanup failed; using raw ASR text')?.detail).toMatchObject({ error: 'Custom AI timed out after 8000ms' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('reads a failed call and an empty reply as failures that keep the transcript', async () => {
    Object.assign(store, complete);
    fake.fail('cloud_polish', 'vokra_error:network:connection refused');
    expect(await runCustomCleanup(input())).toMatchObject({ llmText: ' 嗯今天开会 ', aiStatus: 'failed', aiReason: 'call_failed' });
    fake.answer('cloud_polish', { text: '', elapsed_ms: 50 });
    expect(await runCustomCleanup(input())).toMatchObject({ llmText: ' 嗯今天开会 ', aiStatus: 'failed', aiReason: 'empty_output', llmMs: 50 });
  });

  it('keeps the selection when a selection edit fails, and uses the selection model', async () => {
    const textContext = { source: 'uia', textBefore: '', selectedText: 'Hello world', textAfter: '', selectionTruncated: false };
    const selectionAiConfig = { provider: 'openai_compat', apiUrl: 'http://127.0.0.1:1', apiKey: 'k', model: 'edit-model' };
    fake.fail('cloud_polish', 'boom');
    const failed = await runCustomCleanup(input({ asrText: '翻译成中文', startOptions: { systemPrompt: 'SEL', textContext, selectionAiConfig } }));
    expect(failed).toMatchObject({ llmText: 'Hello world', contextApplied: false, aiProvider: 'openai_compat', aiModel: 'edit-model' });
    const request = fake.calls.find((c) => c.cmd === 'cloud_polish')?.args as { request: Record<string, unknown> };
    expect(request.request.text_context).toEqual(textContext);
    fake.answer('cloud_polish', { text: '你好，世界', elapsed_ms: 5 });
    const applied = await runCustomCleanup(input({ asrText: '翻译成中文', startOptions: { textContext, selectionAiConfig } }));
    expect(applied).toMatchObject({ llmText: '你好，世界', contextApplied: true });
    expect((fake.calls.filter((c) => c.cmd === 'cloud_polish')[1].args as { request: Record<string, unknown> }).request.system_prompt).toBeNull();
  });

  it.each(['no_content', 'reasoning_only', 'cut_off'])('reads an input given back (%s) as no edit: the selection stays', async (fallback) => {
    const textContext = { source: 'uia', textBefore: '', selectedText: 'Hello world', textAfter: '', selectionTruncated: false };
    const selectionAiConfig = { provider: 'openai_compat', apiUrl: 'http://127.0.0.1:1', apiKey: 'k', model: 'edit-model' };
    // The native side answers the spoken instruction itself when the model gave nothing usable.
    fake.answer('cloud_polish', { text: '翻译成中文', elapsed_ms: 40, fallback });
    const edit = await runCustomCleanup(input({ asrText: '翻译成中文', startOptions: { textContext, selectionAiConfig } }));
    expect(edit).toMatchObject({ llmText: 'Hello world', contextApplied: false, aiStatus: 'failed', aiReason: 'empty_output', llmMs: 40 });
    Object.assign(store, complete);
    const plain = await runCustomCleanup(input());
    expect(plain).toMatchObject({ llmText: ' 嗯今天开会 ', aiStatus: 'failed', aiReason: 'empty_output' });
  });

  it('drops the result of a stale run without logging an outcome', async () => {
    Object.assign(store, complete);
    let current = true;
    fake.handle('cloud_polish', () => {
      current = false;
      return { text: 'x', elapsed_ms: 1 };
    });
    expect(await runCustomCleanup(input({ isCurrent: () => current }))).toBeUndefined();
    fake.handle('cloud_polish', () => {
      current = false;
      throw 'boom';
    });
    current = true;
    expect(await runCustomCleanup(input({ isCurrent: () => current }))).toBeUndefined();
    expect(getRuntimeEvents().filter((e) => e.message === 'ai.outcome' || e.level === 'warn')).toEqual([]);
  });

  it('skips an empty transcript and a refused policy without a call', async () => {
    Object.assign(store, complete);
    expect(await runCustomCleanup(input({ asrText: '  ' }))).toMatchObject({ aiStatus: 'skipped', aiReason: 'empty_asr', llmText: '  ' });
    expect(await runCustomCleanup(input({ policy: policy('custom', false, 'ai_off') }))).toMatchObject({ aiStatus: 'skipped', aiReason: 'ai_off' });
    expect(fake.calls.some((c) => c.cmd === 'cloud_polish')).toBe(false);
  });
});
