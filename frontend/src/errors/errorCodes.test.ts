import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import {
  classifyDownloadError,
  FAILURE_KINDS,
  type FailureKind,
  classifyProviderError,
  classifyServerError,
  errorText,
  failureReasonCodeFor,
  failureReasonText,
  parseErrorString,
  statusFromText,
} from './errorCodes';

afterEach(() => setLanguage('zh-CN'));

describe('parseErrorString', () => {
  it.each([
    ['vokra_error:provider_timeout:read timed out: after 30s', 'provider_timeout', 'read timed out: after 30s'],
    ['vokra_error:download_range_invalid:bad range', null, 'bad range'],
    ['vokra_error:no colon after code', null, 'vokra_error:no colon after code'],
    ['plain failure', null, 'plain failure'],
    ['', null, ''],
  ])('%j', (input, code, text) => {
    expect(parseErrorString(input)).toMatchObject({ code, text });
  });

  it('takes an error object by its message, and anything else as text', () => {
    expect(parseErrorString(new Error('vokra_error:server_internal:boom'))).toMatchObject({ code: 'server_internal', text: 'boom' });
    expect(parseErrorString(new Error(''))).toMatchObject({ code: null, text: 'Error' });
    expect(parseErrorString(42)).toMatchObject({ code: null, text: '42' });
    expect(errorText('vokra_error:download_busy:already running')).toBe('already running');
  });
});

describe('statusFromText', () => {
  it.each([
    ['HTTP 502 Bad Gateway', 502],
    ['status code 401', 401],
    ['Status: 429', 429],
    ['status=503', 503],
    ['not found (404)', 404],
    ['HTTP 42', null],
    ['status 600', null],
    ['(600)', null],
    ['error 500 happened', null],
    ['statuses 500', null],
  ])('%j → %j', (text, status) => {
    expect(statusFromText(text)).toBe(status);
  });
});

describe('classifyServerError', () => {
  it.each([
    ['HTTP 502 from gateway', false, 'server_internal', 'retry'],
    ['request failed, status code 401', false, 'server_forbidden', 'retry'],
    ['nothing here (404)', true, 'server_not_vokra', 'reset_url'],
    ['nothing here (404)', false, 'server_not_vokra', 'retry'],
    ['Failed to fetch', true, 'server_unreachable', 'reset_url'],
    ['Failed to fetch', false, 'server_unreachable', 'retry'],
    ['request timed out after HTTP 500', false, 'server_timeout', 'retry'],
    ['vokra_error:server_unreachable:websocket disconnected mid-session', false, 'server_unreachable', 'retry'],
    ['status 600 then nothing', true, 'connect_failed', 'reset_url'],
    ['', false, 'connect_failed', 'retry'],
  ] as const)('%j (custom %s) → %s', (input, custom, code, action) => {
    const c = classifyServerError(input, custom);
    expect([c.code, c.action]).toEqual([code, action]);
  });

  it('fills the status into the message in the current language', () => {
    setLanguage('en');
    expect(classifyServerError('HTTP 502', false).message).toBe(
      "Server error (HTTP 502). The address is right, the problem is on the server — check its logs.",
    );
    setLanguage('zh-CN');
    const forbidden = classifyServerError('status code 403', false);
    expect(forbidden.message).toContain('HTTP 403');
    expect(forbidden.detail).toBe('status code 403');
  });
});

describe('classifyProviderError', () => {
  it.each([
    ['timeout while waiting, HTTP 429', 'provider_timeout', 'retry'],
    ['error sending request for url', 'provider_unreachable', 'retry'],
    ['Invalid API key provided', 'provider_bad_key', 'check_key'],
    ['HTTP 401', 'provider_bad_key', 'check_key'],
    ['鉴权失败', 'provider_bad_key', 'check_key'],
    ['insufficient balance on account', 'provider_insufficient_balance', 'check_key'],
    ['账户余额不足', 'provider_insufficient_balance', 'check_key'],
    ['status 402', 'provider_insufficient_balance', 'check_key'],
    ['rate-limit exceeded', 'provider_rate_limit', 'retry'],
    ['HTTP 429 Too Many Requests', 'provider_rate_limit', 'retry'],
    ['账户欠费', 'provider_rate_limit', 'retry'],
    ['HTTP 403 Forbidden', 'provider_forbidden', 'switch_source'],
    ['The model `x` does not exist', 'provider_no_model', 'retry'],
    ['model gpt-9 not found', 'provider_no_model', 'retry'],
    ['vokra_error:provider_no_model:whatever', 'provider_no_model', 'retry'],
    ['vokra_error:weird_code:strange', 'request_failed', 'retry'],
  ] as const)('%j → %s', (input, code, action) => {
    const c = classifyProviderError(input);
    expect([c.code, c.action]).toEqual([code, action]);
  });

  it('calls a key that was never entered missing, not rejected', () => {
    setLanguage('en');
    const missing = classifyProviderError('vokra_error:provider_bad_key:Doubao ASR is missing API Key; complete it in Settings');
    expect([missing.code, missing.message]).toEqual(['provider_missing_key', 'No key is set yet. Enter the API key in Settings, then try again.']);
    expect(classifyProviderError('vokra_error:provider_bad_key:Invalid API key provided').message).toContain('The key was rejected');
  });
});

describe('a fetch that nothing answered', () => {
  it('is told in the page\'s language, and still judged unreachable', () => {
    const stopped = new TypeError('Failed to fetch');
    expect(errorText(stopped)).toBe('没有连上：那个地址没有应答。');
    setLanguage('en');
    expect(errorText(stopped)).toBe("Couldn't connect: nothing answered at that address.");
    expect(classifyServerError(stopped, false).code).toBe('server_unreachable');
    expect(classifyProviderError(stopped).code).toBe('provider_unreachable');
    // A provider's own words that happen to say the same stay as they came.
    expect(errorText('Failed to fetch')).toBe('Failed to fetch');
  });
});

describe('classifyDownloadError', () => {
  it.each([
    ['vokra_error:download_busy:a download is running', 'download_busy', 'retry', 'err.download.generic'],
    ['vokra_error:download_source_mismatch:sizes differ', 'download_source_mismatch', 'switch_source', 'err.download.checksum'],
    ['connection refused', 'download_network', 'switch_source', 'err.download.network'],
    ['write failed: No space left on device', 'download_no_space', 'none', 'err.download.noSpace'],
    ['Permission denied', 'download_permission', 'none', 'err.download.permission'],
    ['sha256 mismatch', 'download_checksum', 'switch_source', 'err.download.checksum'],
    ['vokra_error:download_range_invalid:server ignored range', 'download_failed', 'switch_source', 'err.download.generic'],
    // Every source fails alike: no other source is offered.
    ['vokra_error:download_failed:No SHA-256 digest is known for a.gguf, so it cannot be verified', 'download_no_digest', 'none', 'pageTexts.noDigest'],
  ] as const)('%j → %s', (input, code, action, key) => {
    setLanguage('en');
    const c = classifyDownloadError(input);
    expect([c.code, c.action]).toEqual([code, action]);
    setLanguage('zh-CN');
    expect(c.message).not.toBe(key);
  });
});

describe('failure reasons', () => {
  it.each([
    ['vokra_error:server_unreachable:websocket disconnected mid-session', 'connection_lost'],
    ['vokra_error:server_unreachable:something else', 'provider_failed'],
    ['Failed to fetch', 'provider_unreachable'],
    ['insufficient balance', 'provider_failed'],
    ['HTTP 429', 'provider_rate_limit'],
    ['mystery', 'provider_failed'],
  ])('%j → %s', (input, code) => {
    expect(failureReasonCodeFor(input)).toBe(code);
  });

  it('shows the table text, else the stored reason, else nothing', () => {
    setLanguage('en');
    expect(failureReasonText({ failReasonCode: 'provider_failed', failReason: 'x' })).toBe(
      'Speech processing failed. Check your voice engine or provider settings and try again.',
    );
    expect(failureReasonText({ failReasonCode: 'toString', failReason: 'raw reason' })).toBe('raw reason');
    expect(failureReasonText({})).toBe('');
  });
});

// A model file the engine cannot load, as the native layer words it.
const LOAD_FAILED = (reason: string) => `vokra_error:connect_failed:Failed to load model (sensevoice-small-gguf): ${reason}`;

// Every kind a failure is judged to be, one real failure text for each, and
// the headline the user reads for it in both languages. A kind told in
// another kind's words (a model that cannot load told as a lost connection)
// fails its row.
const KINDS: Array<[FailureKind, 'server' | 'provider' | 'download', string, string, string]> = [
  ['server_timeout', 'server', 'request timed out', 'The server took too long', '等待服务器响应超时'],
  ['server_unreachable', 'server', 'Failed to fetch', "Couldn't reach that address", '连不上这个地址'],
  ['server_forbidden', 'server', 'HTTP 403', 'The server refused the request (HTTP 403)', '服务器拒绝了这个请求（HTTP 403）'],
  ['server_not_vokra', 'server', 'HTTP 404', "there's no Vokra service on it", '上面没有 Vokra 服务'],
  ['server_internal', 'server', 'HTTP 502', 'Server error (HTTP 502)', '服务器内部错误（HTTP 502）'],
  ['connect_failed', 'server', 'the socket said no', 'Connection failed.', '连接失败。'],
  ['address_refused', 'provider', 'the address cannot be used: it names no host; nothing was sent', 'This address cannot be used', '这个地址无法使用'],
  ['address_malformed', 'provider', 'vokra_error:connect_failed:builder error', "This address isn't written correctly", '这个地址写得不对'],
  ['provider_timeout', 'provider', 'vokra_error:provider_timeout:no answer in 10 s', 'The provider took too long', '等待供应商响应超时'],
  ['provider_unreachable', 'provider', 'error sending request for url', "Couldn't reach the provider", '连不上供应商的服务'],
  ['provider_bad_key', 'provider', 'HTTP 401', 'The key was rejected', '密钥被拒绝'],
  ['provider_missing_key', 'provider', 'vokra_error:provider_bad_key:Doubao ASR is missing API Key; complete it in Settings', 'No key is set yet', '还没有填写密钥'],
  ['provider_forbidden', 'provider', 'HTTP 403', 'The service refused the request (403)', '服务端拒绝了这次请求（403）'],
  ['provider_rate_limit', 'provider', 'HTTP 429', 'rate-limited', '被供应商限流'],
  ['provider_insufficient_balance', 'provider', 'status 402', 'balance is too low', '账户余额不足'],
  ['provider_no_model', 'provider', 'model gpt-9 not found', "this model doesn't exist", '这个模型不存在'],
  ['request_failed', 'provider', 'vokra_error:connect_failed:the peer sent nothing we know', 'the peer sent nothing we know', 'the peer sent nothing we know'],
  ['local_model_unusable', 'provider', LOAD_FAILED('model load failed: load /m/model.gguf: bad model file (status 4)'), "The local model couldn't be loaded", '本地模型无法加载'],
  ['local_engine_failed', 'provider', 'vokra_error:connect_failed:Inference failed: run: out of memory (status 7)', "The local speech engine couldn't finish", '本地识别引擎没能完成'],
  ['download_network', 'download', 'connection refused', 'The download stopped', '下载中断'],
  ['download_busy', 'download', 'vokra_error:download_busy:a download is running', 'Download failed.', '下载失败。'],
  ['download_source_mismatch', 'download', 'vokra_error:download_source_mismatch:sizes differ', 'failed its checksum', '文件校验失败'],
  ['download_no_space', 'download', 'No space left on device', 'Not enough disk space', '磁盘空间不足'],
  ['download_permission', 'download', 'Permission denied', 'No write permission', '没有写入权限'],
  ['download_checksum', 'download', 'sha256 mismatch', 'failed its checksum', '文件校验失败'],
  ['download_failed', 'download', 'vokra_error:download_range_invalid:server ignored range', 'Download failed.', '下载失败。'],
  ['download_no_digest', 'download', 'vokra_error:download_failed:No SHA-256 digest is known for a.gguf, so it cannot be verified', 'This build has no checksum', '这个版本没有该模型文件的校验值'],
];

const classify = { server: (e: string) => classifyServerError(e, false), provider: classifyProviderError, download: classifyDownloadError };

describe('each kind of failure', () => {
  it('has a row here', () => {
    expect(KINDS.map(([kind]) => kind).sort()).toEqual([...FAILURE_KINDS].sort());
  });

  it.each(KINDS)('%s is told by its own headline in both languages', (kind, by, input, english, chinese) => {
    setLanguage('en');
    const en = classify[by](input);
    expect(en.code).toBe(kind);
    expect(en.message).toContain(english);
    setLanguage('zh-CN');
    const zh = classify[by](input);
    expect(zh.message).toContain(chinese);
    // Only a failure that says it lost its connection reads as one.
    if (kind !== 'connect_failed') expect(zh.message).not.toContain('连接失败');
  });

  it.each([
    ['bad model file', 'model load failed: load /m/a.gguf: bad model file (status 4)'],
    ['truncated', 'model load failed: load /m/a.gguf: model file truncated (status 5)'],
    ['missing file', 'model file not found: load /m/a.gguf: file not found (status 3)'],
    ['unsupported architecture', 'unsupported request: load /m/a.gguf: unsupported architecture (status 10)'],
  ])('a model that cannot be loaded (%s) is no missing provider model and no connection', (_name, reason) => {
    const c = classifyProviderError(LOAD_FAILED(reason));
    expect([c.code, c.action]).toEqual(['local_model_unusable', 'none']);
    expect(failureReasonCodeFor(LOAD_FAILED(reason))).toBe('local_model_unusable');
    setLanguage('en');
    expect(failureReasonText({ failReasonCode: 'local_model_unusable' })).toBe(classifyProviderError(LOAD_FAILED(reason)).message);
  });

  it('a load that ran out of memory blames the engine, not the file', () => {
    expect(classifyProviderError(LOAD_FAILED('out of memory: load /m/a.gguf: out of memory (status 7)')).code).toBe('local_engine_failed');
  });
});
