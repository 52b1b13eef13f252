// @vitest-environment node
// The native layer's own failures reach the page as English texts over the
// bridge; the page shows them in the user's language, word for word the same
// in English, and leaves a provider's own message as it came.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket, WebSocketServer } from 'ws';
import { WsTransport, type SocketLike } from '../bridge/wsTransport';
import { en, zhCN } from '../i18n/dictionaries';
import { setLanguage } from '../i18n';
import { latinWordsIn } from '../i18n/latinInChinese';
import { errorMessage } from '../pages/settings/backupTransfer';
import { webdavErrorText } from '../pages/settings/webdavSync';
import { classifyProviderError, errorText } from './errorCodes';
import { nativeFailureText } from './nativeFailures';

// A bridge on 127.0.0.1 that fails every command with the text it was asked to fail with.
let server: Server;
let transport: WsTransport;
beforeAll(async () => {
  const wss = new WebSocketServer({ noServer: true });
  server = createServer((_req, res) => res.writeHead(404).end());
  server.on('upgrade', (req, socket, head) =>
    wss.handleUpgrade(req, socket, head, (ws) =>
      ws.on('message', (data) => {
        const frame = JSON.parse(data.toString()) as { t: string; id: number; args: { error: string } };
        if (frame.t === 'invoke') ws.send(JSON.stringify({ t: 'result', id: frame.id, ok: false, error: frame.args.error }));
      }),
    ),
  );
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  transport = new WsTransport(`ws://127.0.0.1:${port}/bridge?label=main&token=t`, 'main', { createSocket: (url) => new WebSocket(url) as unknown as SocketLike });
});
afterAll(async () => {
  transport.dispose();
  await new Promise((resolve) => server.close(resolve));
});
afterEach(() => setLanguage('zh-CN'));

/** What the page receives when a command fails with this text. */
const failureOf = (error: string) => transport.invoke('fail', { error }).then(() => expect.unreachable(), (e: unknown) => e);

const CASES: [name: string, native: string, chinese: string][] = [
  ['a full-backup refusal', 'The archive is missing backup.json and may not be a Vokra full backup', '压缩包里没有 backup.json，可能不是 Vokra 的完整备份'],
  // Every place that refuses a write for want of room, short of the bytes and short of the reserve.
  ...([
    ['save this backup', '', '保存此备份：需要 495.5 MiB', 'nothing was written', '没有写入任何内容'],
    ['restore this backup', '', '恢复此备份：需要 495.5 MiB', 'nothing was changed', '没有做任何更改'],
    ['download this backup', ', and as much again to unpack it', '下载此备份：下载需要 495.5 MiB，解包还需要同样多', 'nothing was changed', '没有做任何更改'],
    ['download this backup', ' in the temporary folder', '下载此备份：临时文件夹需要 495.5 MiB', 'nothing was changed', '没有做任何更改'],
    ['download this backup', ' to unpack it in the data folder', '下载此备份：在数据文件夹中解包需要 495.5 MiB', 'nothing was changed', '没有做任何更改'],
    ['download this update', ' in the temporary folder', '下载此更新：临时文件夹需要 495.5 MiB', 'nothing was written', '没有写入任何内容'],
  ] as const).flatMap(([action, place, zhHead, outcome, zhOutcome]): [string, string, string][] => {
    const there = place === '' || place.startsWith(',') ? '' : '那里';
    return [
      [`a room refusal: ${action}${place}`,
        `Not enough free disk space to ${action}: it takes 495.5 MiB${place}, with 430.0 MiB free; ${outcome}`,
        `磁盘空间不足，无法${zhHead}，${there}只有 430.0 MiB 可用；${zhOutcome}`],
      [`the reserve named as the reason: ${action}${place}`,
        `Not enough free disk space to ${action}: it takes 400.0 MiB${place}, with 430.0 MiB free, and 64.0 MiB must stay free so the disk never fills up; ${outcome}`,
        `磁盘空间不足，无法${zhHead.replace('495.5 MiB', '400.0 MiB')}，${there}只有 430.0 MiB 可用，还要留出 64.0 MiB 以免磁盘被占满；${zhOutcome}`],
      // More kept free than is free at all, and a size under a KiB.
      [`the reserve above what is free: ${action}${place}`,
        `Not enough free disk space to ${action}: it takes 512 B${place}, with 9.4 MiB free, and 64.0 MiB must stay free so the disk never fills up; ${outcome}`,
        `磁盘空间不足，无法${zhHead.replace('495.5 MiB', '512 B')}，${there}只有 9.4 MiB 可用，还要留出 64.0 MiB 以免磁盘被占满；${zhOutcome}`],
    ];
  }),
  ['an update that outgrew its room',
    'Not enough free disk space to download this update: it took more than the 37.0 MiB the temporary folder has room for; the partial download was removed',
    '磁盘空间不足，无法下载此更新：它超过了临时文件夹能容纳的 37.0 MiB；已删除下载了一部分的文件'],
  ['a backup that outgrew its room',
    'Not enough free disk space to save this backup: it took more than the 21.9 MiB the folder has room for; the partial backup was removed',
    '磁盘空间不足，无法保存此备份：它超过了所在文件夹能容纳的 21.9 MiB；已删除写了一部分的备份'],
  ['an export the folder refused, told with where',
    'Failed to write the export to /home/u/locked/history.json: Permission denied (os error 13)',
    '无法把导出写入 /home/u/locked/history.json：没有权限'],
  ['a list past its bound', 'The list holds more than the 10000 items one answer may carry; ask for it in pages', '列表超过了一次回答能带的 10000 项，请分页读取'],
  ['a list past its size', 'The list takes more than the 64.0 MiB one answer may carry; ask for it in pages', '列表超过了一次回答能带的 64.0 MiB，请分页读取'],
  ['an address refusal, its reason told too',
    'the address cannot be used: its scheme ftp is not http, https, ws or wss; nothing was sent',
    '这个地址不能使用：协议 ftp 不是 http、https、ws 或 wss；没有发送任何内容'],
  ['an address refused for a backslash',
    'the address cannot be used: it holds a backslash, which a browser reads as a slash; nothing was sent',
    '这个地址不能使用：含有反斜杠，浏览器会把它当作斜杠；没有发送任何内容'],
  ['an address refused for white space',
    'the address cannot be used: it holds a space or other white space (U+0020); nothing was sent',
    '这个地址不能使用：含有空格或其他空白字符（U+0020）；没有发送任何内容'],
  ['an address refused for a control character',
    'the address cannot be used: it holds a control character (U+0007); nothing was sent',
    '这个地址不能使用：含有控制字符（U+0007）；没有发送任何内容'],
  ['a failure carrying the system\'s own words, told by their number', 'Failed to create backup directory: Permission denied (os error 13)', '无法创建备份文件夹：没有权限'],
  ['a speech service test without its key', 'API Key has not been configured', '还没有填写 API 密钥'],
  ['a speech service test without the legacy console\'s token, the console\'s name kept', 'Access Token has not been configured', '还没有填写 Access Token'],
  ['a speech request without its key', 'Doubao ASR is missing API Key; complete it in Settings', '豆包语音识别还缺少 API 密钥，请在设置里补上'],
  ['a diagnostics refusal', 'Too many diagnostics reports in one second', '一秒内生成的诊断报告太多'],
  ['a backup.json the JSON library could not read, its reason told too, what it read kept',
    "Failed to parse backup.json: parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read: 'tru,'",
    "无法解析 backup.json：第 1 行第 5 列：读取值时出现语法错误：无效的字面量，最后读到的是 'tru,'"],
  ['a backup.json with a field twice', 'Failed to parse backup.json: duplicate field `history`', '无法解析 backup.json：字段 `history` 重复'],
  ['a backup.json value over its bound',
    'backup.json holds a value of more than 64.0 MiB, more than a backup does; it was not restored and nothing was changed',
    'backup.json 中有一个值超过 64.0 MiB，比任何备份里的都大；没有恢复，也没有做任何更改'],
  ['a backup refused before it is saved, its reason told too',
    'The backup was not saved, since a restore would refuse it. This archive would expand to 8.4 GiB from 1000 B compressed, far more than a backup holds',
    '备份没有保存，因为恢复时会拒绝它。这个压缩包会从压缩后的 1000 B 解压成 8.4 GiB，远超任何备份的大小'],
  ['a file that is not a Zip archive, the archive\'s reason told too',
    'Not a valid backup archive: invalid Zip archive: Could not find central directory end',
    '不是有效的备份压缩包：无效的 Zip 压缩包：找不到中央目录的结尾'],
  ['an archive entry over its bound', 'The archive entry audio/a.wav is too large (4.7 GiB; at most 3.9 GiB is accepted)', '压缩包中的 audio/a.wav 太大（4.7 GiB，最多接受 3.9 GiB）'],
  ['a recording that could not be written', 'Failed to write audio file 20260101_a.wav: No space left on device (os error 28)', '无法写入录音文件 20260101_a.wav：磁盘空间已满'],
  ['a model the folder kept, the system\'s words told by their number', 'Failed to delete model: Read-only file system (os error 30)', '无法删除模型：文件系统是只读的'],
  ['a models folder moved under a file', 'Failed to create directory: Not a directory (os error 20)', '无法创建文件夹：路径中有一部分不是文件夹'],
  ['a configuration file that is not UTF-8', 'Failed to read file: stream did not contain valid UTF-8', '无法读取文件：内容不是有效的 UTF-8 文本'],
  ['a configuration file over its bound', 'Failed to read file: the file is larger than 5.0 MiB', '无法读取文件：文件大于 5.0 MiB'],
  ['a configuration item without a field', 'Item 3 in promptPresets is missing systemPrompt', '整理预设的第 3 项缺少 systemPrompt'],
  ['a newer backup', 'The backup version (3) is newer than this app supports (1). Update Vokra before importing it.', '备份的版本（3）比这个 Vokra 支持的版本（1）新，请先更新 Vokra 再导入'],
  ['a WebDAV status failure, the server\'s words kept',
    'PUT failed (HTTP 507) <d:error>Insufficient Storage</d:error>',
    '上传失败（HTTP 507）<d:error>Insufficient Storage</d:error>'],
  ['a WebDAV status failure with an empty body', 'MKCOL failed (HTTP 500) ', '创建文件夹失败（HTTP 500）'],
  ['a private folder that is a link, inside the failure that met it',
    'Failed to create temporary directory: /tmp/vokra-1000/vokra-webdav is a symbolic link',
    '无法创建临时文件夹：/tmp/vokra-1000/vokra-webdav 是符号链接'],
  ['a private folder open to others', '/tmp/vokra-1000 is open to other users', '其他用户也能访问 /tmp/vokra-1000'],
  ['a private folder of another user', '/tmp/vokra-1000 belongs to another user', '/tmp/vokra-1000 属于其他用户'],
  ['a path with a control character', 'Invalid path: it contains a control character', '路径无效：其中含有控制字符'],
  ['a recording gone before it was saved', 'The recording no longer exists', '这段录音已经不存在了'],
  ['a recording over the WAV bound', 'Recording is too large for a WAV file', '录音太大，无法存成 WAV 文件'],
  ['audio the base64 decoder refused, its words kept', 'Failed to decode base64 audio: Invalid input length.', '无法解码 base64 录音数据：Invalid input length.'],
  ['an export to a file of the wrong kind', 'Export file must end with .json / .csv / .txt / .md', '导出文件的扩展名必须是 .json / .csv / .txt / .md'],
  ['an export with a name twice', 'Duplicate archive entry name: audio/a.wav', '导出压缩包里的文件名重复：audio/a.wav'],
  ['an export that threw, its reason kept', 'Export task failed: std::bad_alloc', '导出失败：std::bad_alloc'],
  ['a write over the queue\'s bound', 'Write refused: 256 writes are already waiting', '写入被拒绝：已有 256 项写入在等待'],
  ['a collection set to a non-array, told by its name', 'The value for promptPresets must be a JSON array', '整理预设的值必须是 JSON 数组'],
  ['a backup item over its bound, the collection told by its name',
    'The backup was not saved: an item of history would take 66.8 MiB in backup.json and a restore accepts at most 64.0 MiB',
    '备份没有保存：历史记录中有一项在 backup.json 里要占 66.8 MiB，而恢复最多接受 64.0 MiB'],
  ['the backup\'s snapshot that could not be opened, the database\'s words kept',
    'Failed to read history: could not open the database to read it: unable to open database file',
    '无法读取历史记录：无法打开数据库来读取：unable to open database file'],
  // A service's refused answer: the program's words and the status phrase
  // told, the trace and the service's own body kept as they came.
  ['a service\'s refused status', 'Transcription error 500 Internal Server Error [http=500]: upstream exploded: worker 7',
    '识别出错：HTTP 500 服务器内部错误 [http=500]：upstream exploded: worker 7'],
  ['a status with no phrase of its own', 'API error 599 <unknown status code> [http=599 request_id=r-1]: {"msg":"no"}',
    '接口出错：HTTP 599 <未知状态码> [http=599 request_id=r-1]：{"msg":"no"}'],
  ['a status after "API returned error", not read as "API returned" one', 'API returned error 429 Too Many Requests [http=429]: slow down',
    '接口返回了错误：HTTP 429 请求过多 [http=429]：slow down'],
  ['a status with a generation id', 'OpenRouter transcription error 402 Payment Required [http=402] gen=gen-7: {"error":"credits"}',
    'OpenRouter 识别出错：HTTP 402 需要付费 [http=402] 生成 ID gen-7：{"error":"credits"}'],
  ['an answer that is no JSON, its reason told too', 'Failed to parse response: the answer is a markup page, not a transcript [http=200] response excerpt: <html>Bad gateway</html>',
    '无法读懂服务的回答：回答是一个网页，不是识别结果 [http=200] 回答摘录：<html>Bad gateway</html>'],
  ['an answer that is a bare JSON value', 'Failed to parse response: the answer is a bare JSON string, not an object [http=200] response excerpt: "ok"',
    '无法读懂服务的回答：回答只是一个 JSON 字符串，不是对象 [http=200] 回答摘录："ok"'],
  // A speech service's failure met mid-way, told whole: what the program
  // knows of the service's code, and the service's words and ids as they came.
  ['a refused status the program knows the code of',
    'Doubao ASR error 20000003（The audio was classified as silence; no speech was detected）: silence [X-Tt-Logid=20260101abc]',
    '豆包语音识别出错：20000003（这段音频被判定为静音，没有听到说话）：silence [X-Tt-Logid=20260101abc]'],
  ['a refused status of a code the program does not know', 'Doubao ASR error 12345678: odd [http=200]', '豆包语音识别出错：12345678：odd [http=200]'],
  ['a live service\'s error while the audio was still going out', 'Qwen Omni error [InvalidParameter] while sending chunk 3/9 (audio=1.5s): bad audio',
    '千问 Omni 出错 [InvalidParameter]：发送第 3/9 段音频（已发 1.5 秒）时：bad audio'],
  ['a read that failed while sending, the connection\'s end told too', 'Read failed while sending chunk 2/5: the connection was lost: the peer ended it',
    '发送第 2/5 段音频时读取失败：连接已断开：对方结束了连接'],
  ['a session the server closed before it was ready, without a reason', 'Server closed the session: No reason', '服务器关闭了会话：没有说明原因'],
  ['a finish whose service failed, its words kept', 'Recognition error: {"code":45000081}', '识别出错：{"code":45000081}'],
  ['a service\'s error frame with the program\'s hint to its code', 'Recognition error: {"code":45000081,"message":"stalled"}（Volcengine stopped waiting for the next audio packet; the connection stalled while uploading）',
    '识别出错：{"code":45000081,"message":"stalled"}（火山引擎等不到下一段音频，上传时连接停滞了）'],
  ['a clean-up service that was not running', 'HTTP request failed: Connection refused; the service may not be running: Connection refused (os error 111)',
    'HTTP 请求失败：连接被拒绝，服务可能没有运行：连接被拒绝'],
  ['a clean-up service whose test reply holds no text', 'The service answered, but its reply holds no text; clean-up would keep the dictated text unchanged',
    '服务有回答，但回答里没有文字；整理时会原样保留听写的文字'],
  ['a wait for an event by its protocol name', 'Timed out waiting for session.updated', '等待 session.updated 超时'],
  ['a provider\'s own "X failed: Y"', 'Authentication failed: bad key', 'Authentication failed: bad key'],
  ['a provider\'s own status failure', 'Upstream request failed (HTTP 502) bad gateway', 'Upstream request failed (HTTP 502) bad gateway'],
  ['a provider\'s own message', 'Incorrect API key provided: sk-abc***. You can find your API key at the dashboard.', 'Incorrect API key provided: sk-abc***. You can find your API key at the dashboard.'],
  ['a text that only begins like one of ours', 'Too many diagnostics reports in one second, said the proxy', 'Too many diagnostics reports in one second, said the proxy'],
];

describe('native failures over the bridge', () => {
  it.each(CASES)('%s: English as the native layer wrote it, Chinese in Chinese', async (_name, native, chinese) => {
    const failure = await failureOf(native);
    setLanguage('en');
    expect([errorText(failure), errorMessage(failure), webdavErrorText(failure)]).toEqual([native, native, native]);
    setLanguage('zh-CN');
    expect([errorText(failure), errorMessage(failure), webdavErrorText(failure)]).toEqual([chinese, chinese, chinese]);
  });

  it('a refused address is still classified as refused, with its detail in the page\'s language', async () => {
    const failure = await failureOf('the address cannot be used: it names no host; nothing was sent');
    setLanguage('zh-CN');
    const shown = classifyProviderError(failure);
    expect([shown.code, shown.detail]).toEqual(['address_refused', '这个地址不能使用：没有写主机名；没有发送任何内容']);
  });

  it('a megabyte of one separator repeated is read at once: as it came, or in Chinese when it ends as a failure does', () => {
    const head = 'Not enough free disk space to save this backup: it takes ';
    const repeated = ', with '.repeat(100_000);
    setLanguage('zh-CN');
    expect(nativeFailureText(`${head}${repeated}x`)).toBe(`${head}${repeated}x`);
    expect(nativeFailureText(`${head}1 MiB${repeated}free; nothing was written`)).toMatch(/^磁盘空间不足，无法保存此备份：需要 1 MiB，只有 /);
  });
});

// The system's words for a failed call, as the C library gives them, and
// the number the native layer puts after them.
const OS_REASONS = Object.keys(en)
  .filter((key) => key.startsWith('osError.') && !en[key].includes('{'))
  .map((key) => ({ key, native: en[key], chinese: zhCN[key] }));
// Every failure of ours that carries a reason, its other parts filled as the
// native layer fills them: export, backup save and restore, diagnostics,
// recordings, downloads, configuration import and export, and the rest.
const SAMPLES: Record<string, string> = { path: '/home/u/locked/out.zip', model: 'sensevoice-small', code: '1011', index: '3', count: '9', bytes: '48000', name: 'a.wav', program: 'xdg-open', url: 'https://dav.example/x', setting: 'appSettings.webdav.url', what: 'response.create', audio: '2.5', detail: '#7', excerpt: '#8', hint: '#9', have: '1024', total: '4096' };
const WRAPPERS = Object.keys(en)
  .filter((key) => key.startsWith('nativeFailure.') && en[key].includes('{reason}'))
  .map((key) => ({ key, wrap: (reason: string) => en[key].replace(/\{(\w+)\}/g, (_, name: string) => (name === 'reason' ? reason : (SAMPLES[name] ?? 'x'))) }));
const leftEnglish = (zh: string) => latinWordsIn(Object.values(SAMPLES).reduce((text, sample) => text.replaceAll(sample, ' '), zh));

describe('the system\'s words inside every failure that carries them', () => {
  it('are walked through every wrapper there is', () => {
    expect(WRAPPERS.map(({ key }) => key)).toEqual(
      expect.arrayContaining(['nativeFailure.exportWriteFailed', 'nativeFailure.copyDiagnosticsFailed', 'nativeFailure.writeAudioFailed', 'nativeFailure.backupFolderFailed', 'nativeFailure.writeConfigFailed', 'nativeFailure.downloadedBackupWriteFailed', 'nativeFailure.openLinkOpenerNotStarted', 'nativeFailure.autostartCreateFailed', 'nativeFailure.autostartRemoveFailed', 'nativeFailure.createDirectoryFailed', 'nativeFailure.copyFileFailed', 'nativeFailure.deleteModelFailed', 'nativeFailure.readTestAudioFailed', 'nativeFailure.finalizeInstallerFailed', 'nativeFailure.readInstallerFailed']),
    );
  });

  it.each(WRAPPERS)('$key: each error number in Chinese, word for word in English', ({ wrap }) => {
    for (const reason of OS_REASONS) {
      const native = wrap(reason.native);
      setLanguage('zh-CN');
      const zh = nativeFailureText(native);
      expect(zh, native).toContain(reason.chinese);
      expect(leftEnglish(zh), zh).toEqual([]);
      setLanguage('en');
      expect(nativeFailureText(native)).toBe(native);
    }
  });

  it.each([
    ['a number the dictionary does not tell keeps its words under a Chinese frame',
      'Failed to write the export to /x/h.json: Unknown error 200 (os error 200)', '无法把导出写入 /x/h.json：系统错误 200：Unknown error 200'],
    ['words that are not the C library\'s for that number are kept',
      'Failed to open file: Keine Berechtigung (os error 13)', '无法打开文件：系统错误 13：Keine Berechtigung'],
    ['the words alone', 'Read-only file system (os error 30)', '文件系统是只读的'],
    ['after what failed, both told', 'Failed to open file for SHA-256 verification: Too many open files (os error 24)',
      '无法打开文件来校验 SHA-256：打开的文件太多'],
    ['after a failure no key knows, what failed kept', 'Failed to frobnicate: Too many open files (os error 24)', 'Failed to frobnicate：打开的文件太多'],
    ['nested, the innermost told too', 'Failed to write the downloaded backup: Failed to create file: Disk quota exceeded (os error 122)',
      '无法写入下载的备份：无法创建文件：超出了磁盘配额'],
    ['a download failure, classified by its code', 'vokra_error:download_no_space:Failed to remove temporary/corrupted file: No space left on device (os error 28)',
      '无法删除临时或已损坏的文件：磁盘空间已满'],
    ['the number without its words is no failure of the system\'s', 'os error 13', 'os error 13'],
  ])('%s', async (_name, native, chinese) => {
    const failure = await failureOf(native);
    setLanguage('zh-CN');
    expect(errorText(failure)).toBe(chinese);
    setLanguage('en');
    expect(errorText(failure)).toBe(native.replace(/^vokra_error:\w+:/, ''));
  });
});

// How a live session's send fails, as its connection ended: the whole line in
// the page's language, the peer's own close reason kept.
const LIVE_SEND: [name: string, native: string, chinese: string][] = [
  ['the peer closed the socket', 'Failed to send audio: the connection was lost: the peer closed it', '发送音频失败：连接已断开：对方关闭了连接'],
  ['the peer closed it with a code', 'Failed to send audio: the connection was lost: the peer closed it (1006)', '发送音频失败：连接已断开：对方关闭了连接（关闭码 1006）'],
  ['the peer closed it with a code and its reason',
    'Failed to send audio: the connection was lost: the peer closed it (1011 quota exceeded: try later)',
    '发送音频失败：连接已断开：对方关闭了连接（关闭码 1011：quota exceeded: try later）'],
  ['the peer ended it', 'Failed to send audio: the connection was lost: the peer ended it', '发送音频失败：连接已断开：对方结束了连接'],
  ['the connection was lost', 'Failed to send audio: the connection was lost', '发送音频失败：连接已断开'],
  ['the socket was reset', 'Failed to send audio: the connection was lost: Connection reset by peer (os error 104)', '发送音频失败：连接已断开：连接被对方重置'],
  ['the stream ended', 'Failed to send audio: the connection was lost: End of file', '发送音频失败：连接已断开：数据流已结束'],
  ['a session that lost audio, told at its finish', 'Audio was lost during the session: the connection was lost: the peer closed it (1006)',
    '会话中有音频丢失：连接已断开：对方关闭了连接（关闭码 1006）'],
  ['the send timed out', 'Failed to send audio: timed out while sending', '发送音频失败：发送超时'],
  ['a chunk of a one-shot stream', 'Failed to send audio chunk 3/9 (wire_bytes=48000): the connection was lost: the peer ended it',
    '发送第 3/9 段音频失败（48000 字节）：连接已断开：对方结束了连接'],
];

describe('a live session whose audio could not be sent', () => {
  it.each(LIVE_SEND)('%s: in Chinese whole, in English as written', async (_name, native, chinese) => {
    const failure = await failureOf(`vokra_error:provider_unreachable:${native}`);
    setLanguage('zh-CN');
    expect([errorText(failure), classifyProviderError(failure).detail]).toEqual([chinese, chinese]);
    setLanguage('en');
    expect([errorText(failure), classifyProviderError(failure).detail]).toEqual([native, native]);
  });
});

// Every status the local model's library fails with, after each operation
// that reaches a page, inside the failure that wraps it.
const ENGINE_STATUSES = Object.keys(en).filter((key) => key.startsWith('nativeFailure.engineStatus'));
const ENGINE_CALLS: [wrap: (status: string) => string, operation: string][] = [
  [(status) => `Failed to load model (m): ${status}`, 'load /models/m/model.gguf'],
  [(status) => `Failed to create session (m): ${status}`, 'session init'],
  [(status) => `Inference failed: ${status}`, 'run'],
];

describe('the local model library\'s failures', () => {
  it('a bad model file reads in Chinese, the path kept', async () => {
    const failure = await failureOf('Failed to load model (garbled-gguf): model load failed: load /m/g/model.gguf: bad model file (status 4)');
    setLanguage('zh-CN');
    expect(errorText(failure)).toBe('无法加载模型（garbled-gguf）：模型加载失败：加载 /m/g/model.gguf：模型文件已损坏（状态码 4）');
  });

  it.each(ENGINE_STATUSES)('%s: after every operation, no English left in Chinese, word for word in English', (key) => {
    for (const [wrap, operation] of ENGINE_CALLS) {
      const native = wrap(en[key].replace('{operation}', operation).replaceAll('{code}', '42'));
      setLanguage('zh-CN');
      const zh = nativeFailureText(native);
      expect(latinWordsIn(zh.replace('/models/m/model.gguf', ' ').replace(/\(m\)|（m）/g, ' ')), zh).toEqual([]);
      setLanguage('en');
      expect(nativeFailureText(native)).toBe(native);
    }
  });
});

// The native sources' and headers' string literals, adjacent ones joined as the compiler joins them.
function nativeLiterals(): string[] {
  const root = join(import.meta.dirname, '../../../src');
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (path.endsWith('.cpp') || path.endsWith('.h')) files.push(path);
    }
  };
  walk(root);
  const literals: string[] = [];
  for (const file of files) {
    const source = readFileSync(file, 'utf8');
    for (const run of source.matchAll(/"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/g)) {
      literals.push([...run[0].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => m[1]).join('').replace(/\\"/g, '"'));
    }
  }
  return literals;
}

describe('the phrases after a refused status', () => {
  it('are every phrase the native layer writes, each told in Chinese', () => {
    const source = readFileSync(join(import.meta.dirname, '../../../src/common/http_client.cpp'), 'utf8');
    const table = source.slice(source.indexOf('std::string_view reason_phrase('));
    const phrases = [...table.matchAll(/\{\d{3}, "([^"]+)"\}/g)].map((m) => m[1]);
    phrases.push(/return "(<[^"]+>)";/.exec(table)?.[1] ?? 'the phrase of an unknown status');
    const told = new Set(Object.keys(en).filter((key) => key.startsWith('httpPhrase.')).map((key) => en[key]));
    expect(phrases.length).toBeGreaterThan(50);
    expect(phrases.filter((phrase) => !told.has(phrase))).toEqual([]);
  });
});

describe('the native failure texts the page knows', () => {
  it('are each written by the native layer, word for word', () => {
    // A literal that is mostly fields ("{}: {}") would stand for any text.
    // A short literal stands only for itself ("No reason").
    const literals = nativeLiterals().filter((literal) => {
      const fixed = literal.replace(/\{[^}]*\}/g, '');
      return fixed.length >= 12 || (fixed === literal && /^[A-Za-z]+ [A-Za-z]/.test(literal));
    }).map((literal) => {
      // A format's fields stand for anything; so does what follows a text that is added to.
      const body = literal.split(/(\{[^}]*\})/).map((piece) => (/^\{[^}]*\}$/.test(piece) ? '[\\s\\S]*' : piece.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))).join('');
      return new RegExp(`^${body}(?:X)?$`);
    });
    const unwritten = Object.keys(en)
      .filter((key) => key.startsWith('nativeFailure.'))
      .filter((key) => {
        const sample = en[key].replace(/\{\w+\}/g, 'X');
        return !literals.some((literal) => literal.test(sample));
      });
    expect(unwritten).toEqual([]);
  });
});

// Every failure message the speech, live, clean-up, connection-test,
// model-download, local-model, update and diagnostics paths build for a
// page, as the native sources word it: the
// message literals of the failure builders' calls, a prefix ("Recognition
// error: ") with the text it is given after it, a failure kept for later,
// what a download step was doing when the system refused it, and the words
// of the helpers that word a part of one.
const SERVICE_FOLDERS = ['providers', 'streaming', 'polish', 'downloads', 'local', 'system', 'diagnostics'];
const BUILDER_CALL =
  /\b(provider_error|provider_bad_key_error|connect_failed_error|test_failed|fail|error_of|live_verdict|err|send_error|download_error|io_download_error|open_download_error|make_dir|file_length|write_all|OutFile::open|sync|move_into_place)\s*\(/g;
const WORDING_HELPER = /\n(?:std::string|std::optional<std::string>) (\w+(?:_message|_status_text|_error_detail|_close_details|_network_error|_close_frame))\([^)]*\) \{/g;
// A failure kept for later (how a session ended, a deadline's message).
const KEPT_FAILURE = /\b(?:error|end_error|body_error|timeout)\s*=\s*(?:"(?:[^"\\\n]|\\.)*"|[^;"])*;/g;
const LITERAL_RUN = /"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/g;

/** The text from `open` (a '(' or '{') to its match, strings skipped. */
function balanced(source: string, open: number): string {
  let depth = 0;
  for (let i = open; i < source.length; i++) {
    const c = source[i];
    if (c === '"') {
      for (i++; i < source.length && source[i] !== '"'; i++) if (source[i] === '\\') i++;
    } else if (c === '(' || c === '{') depth++;
    else if ((c === ')' || c === '}') && --depth === 0) return source.slice(open, i + 1);
  }
  return source.slice(open);
}

function serviceFailureLiterals(): { literal: string; at: string; lead: boolean }[] {
  const root = join(import.meta.dirname, '../../../src');
  const found = new Map<string, { literal: string; at: string; lead: boolean }>();
  for (const folder of SERVICE_FOLDERS) {
    for (const name of readdirSync(join(root, folder)).filter((n) => /\.(cpp|h)$/.test(n))) {
      const source = readFileSync(join(root, folder, name), 'utf8');
      const spans = [
        ...[...source.matchAll(BUILDER_CALL)].map((m) => ({ index: m.index, text: balanced(source, m.index + m[0].length - 1), lead: m[1] === 'send_error' })),
        ...[...source.matchAll(KEPT_FAILURE)].map((m) => ({ index: m.index, text: m[0], lead: false })),
        ...[...source.matchAll(WORDING_HELPER)].map((m) => ({ index: m.index, text: balanced(source, m.index + m[0].length - 1), lead: false })),
      ];
      for (const span of spans) {
        for (const run of span.text.matchAll(LITERAL_RUN)) {
          const literal = [...run[0].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => m[1]).join('').replace(/\\"/g, '"');
          // Step names, header names and other single words are no message.
          if (!/[A-Za-z]{2,} [A-Za-z]/.test(literal) || literal.replace(/\{[^}]*\}/g, '').length < 8) continue;
          const at = `${folder}/${name}:${source.slice(0, span.index).split('\n').length}`;
          if (!found.has(literal)) found.set(literal, { literal, at, lead: span.lead });
        }
      }
    }
  }
  return [...found.values()];
}

// Protocol names and trace fields ("session.update", "wire_bytes=") are
// codes the page shows as they are, not words to tell.
const FIELD_SAMPLES = ['42', '500 Internal Server Error'];
// A field's name in quotes, a protocol's name, a trace field and a byte in hex.
const withoutCodes = (text: string) => text.replace(/"\w+"|[A-Za-z][\w-]*(?:[._-][\w-]+)+|[A-Za-z_]+=|0x[0-9A-F]*/g, ' ');
// Refusals no page shows: the test hooks that point a service at a peer on
// this machine, the update notification's calls about its own window, the
// sound server's calls (the microphone test tells their outcome in its own
// words), and the reader of a page's malformed report request.
const TEST_HOOKS = ['streaming/live_env.cpp', 'system/update_notification.cpp', 'system/audio_', 'diagnostics/request.cpp:15', 'diagnostics/request.cpp:26'];
// What the local model's library was doing ("session init") is told inside
// the failure that names it, by its own group.
const LIBRARY_OPERATIONS = new Set(Object.keys(en).filter((key) => key.startsWith('libraryOperation.')).map((key) => en[key]));

describe('every failure a speech, live, clean-up, connection-test, model-download, local-model, update or diagnostics path words', () => {
  const literals = serviceFailureLiterals();

  it('is found where the builders are called', () => {
    expect(literals.map(({ literal }) => literal)).toEqual(
      expect.arrayContaining(['Qwen Omni error [{}]: {}', 'Read failed while sending chunk {}/{}: {}', 'Recognition error: ', 'Connection failed', 'Failed to send audio: {}',
        'Full download failed with HTTP {} {}', 'Failed to write chunk data', 'Failed to open resumable chunk file', 'Directory is not writable: {}',
        'The diagnostics file must be saved as a .zip', 'Download stalled: no data for 60 seconds']),
    );
  });

  it('reads in Chinese with no English word left but names and codes, and word for word in English', () => {
    const untold: string[] = [];
    for (const { literal, at, lead } of literals.filter(({ literal, at }) => !TEST_HOOKS.some((file) => at.startsWith(file)) && !LIBRARY_OPERATIONS.has(literal))) {
      // Each field and each text a prefix is given stands for a value of the
      // service's: a number, or a refused status as the native layer writes it.
      const told = FIELD_SAMPLES.map((value) => {
        const sample = `${literal.replace(/\{[^}]*\}/g, value)}${lead ? `: ${value}` : /[:=] ?$/.test(literal) ? value : ''}`;
        setLanguage('zh-CN');
        const zh = nativeFailureText(sample);
        setLanguage('en');
        const left = latinWordsIn(withoutCodes(zh.replace(new RegExp(`${value}(?:ms|s)?`, 'g'), ' ')));
        return { sample, zh, left, english: nativeFailureText(sample) };
      });
      if (!told.some(({ sample, left, english }) => left.length === 0 && english === sample)) {
        untold.push(`${at} ${told.map(({ sample, zh, left }) => `${JSON.stringify(sample)} -> ${zh} [${left.join(' ')}]`).join(' | ')}`);
      }
    }
    expect(untold).toEqual([]);
  });
});
