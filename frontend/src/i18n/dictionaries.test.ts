import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { en, GROUPS, zhCN } from './dictionaries';
import { setLanguage, translate } from './index';
import { latinWordsIn } from './latinInChinese';

// The product's key list, by group, with each group's count.
const keyList = readFileSync(join(import.meta.dirname, 'keyList.txt'), 'utf8')
  .split('\n')
  .filter((line) => line.trim() !== '' && !line.startsWith('#'))
  .map((line) => {
    const match = /^(own: )?(\w+) \((\d+)\): (.+)$/.exec(line);
    if (!match) throw new Error(`unreadable key list line: ${line}`);
    const [, own, group, count, keys] = match;
    return { own: own !== undefined, group, count: Number(count), keys: keys.split(', ').map((key) => `${group}.${key}`) };
  });
const listedKeys = keyList.flatMap((entry) => entry.keys);
const productKeys = keyList.filter((entry) => !entry.own).flatMap((entry) => entry.keys);

const CJK = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/;
const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

// Chinese texts that rightly hold no Chinese: product and model names, key
// names, codes and texts made of placeholders alone.
const LANGUAGE_NEUTRAL_IN_CHINESE = new Set([
  'language.en',
  'keyName.mac.Fn',
  'record.dayPrefix',
  'textReplace.toShort',
  'ai.status.whenKnown',
  'aiProvider.deepseek',
  'aiProvider.openrouter',
  'asrProvider.groq',
  'asrProvider.openai',
  'asrProvider.gemini',
  'asrProvider.openrouter',
  'localModel.parakeetEn.name',
  'localModel.sensevoice.name',
  'localModel.nemotron.name',
  'localModel.funasr.name',
  'localModel.qwen06.name',
  'localModel.qwen17Fast.name',
  'appPrompt.processNameMac',
  'builtinApp.teams',
  'builtinApp.outlook',
  'builtinApp.kiro',
  'builtinApp.vscode',
  'builtinApp.cursor',
  'builtinApp.codex',
  'builtinApp.qq',
]);
// The one English text in Chinese: the language's own name in the picker.
// The Chinese language's own name, and the failures where the native layer
// sets off its hint to a service's code in full-width parentheses.
const CHINESE_IN_ENGLISH = new Set(['language.zhCN', 'nativeFailure.doubaoAsrStatusHint', 'nativeFailure.serverErrorHint', 'nativeFailure.recognitionErrorHint']);

describe('the key list', () => {
  it('agrees with itself: 71 product groups with 1,505 keys, each count matching its keys', () => {
    expect(keyList.filter((entry) => !entry.own)).toHaveLength(71);
    for (const { group, count, keys } of keyList) expect(keys, group).toHaveLength(count);
    expect(new Set(productKeys).size).toBe(1505);
    expect(new Set(listedKeys).size).toBe(listedKeys.length);
  });
});

describe('dictionaries', () => {
  it('hold exactly the listed keys, in both languages', () => {
    const listed = [...listedKeys].sort();
    expect(Object.keys(zhCN).sort()).toEqual(listed);
    expect(Object.keys(en).sort()).toEqual(listed);
  });

  it('keep each group under its own prefix with the listed count', () => {
    expect(Object.keys(GROUPS)).toEqual(keyList.map((entry) => entry.group));
    for (const { group, count } of keyList) expect(Object.keys(GROUPS[group]), group).toHaveLength(count);
  });

  it('use the same placeholders in both languages', () => {
    const differing = listedKeys.filter((key) => placeholders(zhCN[key]).join() !== placeholders(en[key]).join());
    expect(differing.map((key) => `${key}: ${zhCN[key]} | ${en[key]}`)).toEqual([]);
  });

  it('mark emphasis in pairs, the same number of runs in both languages', () => {
    const runs = (text: string) => text.split('**').length - 1;
    const unbalanced = listedKeys.filter((key) => runs(zhCN[key]) % 2 !== 0 || runs(en[key]) % 2 !== 0 || runs(zhCN[key]) !== runs(en[key]));
    expect(unbalanced).toEqual([]);
  });

  it.each([
    ['zh-CN', zhCN],
    ['en', en],
  ] as const)('%s has no empty text and no text that is only its key', (_name, dictionary) => {
    const bad = listedKeys.filter((key) => dictionary[key].trim() === '' || dictionary[key] === key);
    expect(bad).toEqual([]);
  });

  it('write Chinese texts in Chinese and English texts without Chinese', () => {
    const untranslated = listedKeys.filter((key) => !CJK.test(zhCN[key]) && !LANGUAGE_NEUTRAL_IN_CHINESE.has(key));
    const leftInChinese = listedKeys.filter((key) => CJK.test(en[key]) && !CHINESE_IN_ENGLISH.has(key));
    expect(untranslated.map((key) => `${key}: ${zhCN[key]}`)).toEqual([]);
    expect(leftInChinese.map((key) => `${key}: ${en[key]}`)).toEqual([]);
    // A neutral text is the same in both languages unless it is placeholders only.
    for (const key of LANGUAGE_NEUTRAL_IN_CHINESE) {
      if (/[A-Za-z]/.test(zhCN[key].replace(/\{\w+\}/g, ''))) expect(zhCN[key], key).toBe(en[key]);
    }
  });
});

const FULL_WIDTH_PUNCTUATION = '\u3001-\u3011\u3014-\u301f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65';

describe('Chinese texts', () => {
  it('hold no English beyond the listed names and units', () => {
    const english = listedKeys.flatMap((key) => latinWordsIn(zhCN[key].replace(/\{\w+\}/g, ' ')).map((word) => `${key}: ${word}`));
    expect(english).toEqual([]);
  });

  it('put no space beside full-width punctuation, nor keep one beside a value that ends in it', () => {
    const spaced = new RegExp(`[${FULL_WIDTH_PUNCTUATION}][ \u00a0]|[ \u00a0][${FULL_WIDTH_PUNCTUATION}]`);
    expect(listedKeys.filter((key) => spaced.test(zhCN[key])).map((key) => `${key}: ${zhCN[key]}`)).toEqual([]);
    setLanguage('zh-CN');
    expect(translate('aiProvider.keyPrefix', { provider: '千问（百炼）' })).toBe('千问（百炼）的密钥通常以 sk- 开头，请核对格式');
    expect(translate('stats.speedValue', { value: '（1）' })).toBe('（1）字/分钟');
  });
});

// Chinese beside a Latin letter or digit with nothing between them. The
// exceptions are few and named: key names written as one word, and an
// example that shows a text as it comes out.
const HAN = '[\\u3400-\\u9fff\\uf900-\\ufaff]';
const JOINT = new RegExp(`${HAN}[A-Za-z0-9]|[A-Za-z0-9]${HAN}`);
const JOINED_ON_PURPOSE = new Set(['keyName.XButton1', 'keyName.XButton2', 'textFormat.punctuationToSpace.help']);

describe('Chinese beside Latin names', () => {
  it('is spaced in every text as written', () => {
    const joined = listedKeys.filter((key) => !JOINED_ON_PURPOSE.has(key) && JOINT.test(zhCN[key].replace(/\{\w+\}/g, ' ')));
    expect(joined.map((key) => `${key}: ${zhCN[key]}`)).toEqual([]);
  });

  it('is spaced wherever a Latin name fills a placeholder, and a Chinese one joins unspaced', () => {
    setLanguage('zh-CN');
    const withPlaceholders = listedKeys.filter((key) => !JOINED_ON_PURPOSE.has(key) && /\{\w+\}/.test(zhCN[key]));
    const filled = (key: string, value: string) => translate(key, Object.fromEntries(placeholders(zhCN[key]).map((name) => [name, value])));
    expect(withPlaceholders.filter((key) => JOINT.test(filled(key, 'Groq Whisper 2'))).map((key) => `${key}: ${filled(key, 'Groq Whisper 2')}`)).toEqual([]);
    expect(translate('asr.openConsole', { platform: 'Groq Whisper' })).toBe('打开 Groq Whisper 控制台');
    expect(translate('asr.openConsole', { platform: '火山引擎' })).toBe('打开火山引擎控制台');
    expect(translate('asr.keyPlaceholder', { platform: 'Groq Whisper', keyLabel: 'API 密钥' })).toBe('粘贴你的 Groq Whisper API 密钥');
    expect(translate('ui.showPassword', { label: 'Access Token' })).toBe('显示 Access Token');
    // A value's own full-width punctuation still carries its spacing.
    expect(translate('aiProvider.keyPrefix', { provider: '千问（百炼）' })).toBe('千问（百炼）的密钥通常以 sk- 开头，请核对格式');
  });
});

// Texts the product's own descriptions give word for word: [key, English, Chinese or null].
const QUOTED: [string, string, string | null][] = [
  ['language.auto', 'Follow system', '跟随系统'],
  ['language.zhCN', '简体中文', '简体中文'],
  ['language.en', 'English', 'English'],
  ['duration.seconds', '{count}s', '{count} 秒'],
  ['duration.minutes', '{count} min', '{count} 分钟'],
  ['duration.minutesSeconds', '{minutes} min {seconds}s', '{minutes} 分 {seconds} 秒'],
  ['time.justNow', 'just now', '刚刚'],
  ['common.listSeparator', ', ', '、'],
  ['common.unknownReason', 'unknown reason', '未知原因'],
  ['common.cardStatusAria', '{title} ({subtitle}). {status}', '{title}（{subtitle}）· {status}'],
  ['ui.showPassword', 'Show {label}', '显示{label}'],
  ['ui.sortableAria', '{label}. Drag to reorder, or focus and use the Up and Down arrow keys.', '{label}（可拖拽排序，或聚焦后按上下方向键移动）'],
  ['keyName.ControlRight', 'Right Ctrl', '右 Ctrl'],
  ['keyName.MetaLeft', 'Left Win', '左 Win'],
  ['keyName.XButton1', 'Side button 1 (Back)', '鼠标侧键1（后退）'],
  ['keyName.BrowserBack', 'Browser Back key', '鼠标侧键（后退键）'],
  ['status.connected', 'Connected', '已连接'],
  ['status.disconnected', 'Not connected', '未连接'],
  ['range.7d', '7 days', '7 天'],
  ['grade.instant', 'Instant', '极速'],
  ['grade.tooSlow', 'Too slow', '太慢'],
  ['grade.tested', 'Works', null],
  ['userScene.development', 'Development', '开发场景'],
  ['builtinPreset.intent', 'Intent cleanup', '意图整理'],
  ['builtinPreset.zh2en', 'Chinese to English', '中翻英忠实校对'],
  ['builtinApp.notepad', 'Notepad', '记事本'],
  ['builtinApp.weixin', 'WeChat', '微信'],
  ['appPrompt.detectVokra', 'That was Vokra itself. Switch to the target app during the countdown.', '检测到的是 Vokra 自己，请在倒计时内切换到目标程序'],
  ['connection.connecting', 'Connecting…', null],
  ['connection.connected', 'Backend connected', null],
  ['connection.error', 'Connection failed', null],
  ['connection.disconnected', 'Backend not connected', null],
  ['runtimeConfig.emptyServerUrl', "The server address can't be empty", null],
  ['mic.title', 'Microphone', null],
  ['mic.avoidedVirtualHint', 'Skipped virtual mic, using {device}', null],
  ['recorder.serverDisconnected', "The server isn't connected", null],
  ['recorder.modelNotDownloaded', 'Download the selected model in Settings first', null],
  ['recorder.serviceNotReady', "The service isn't ready", null],
  ['recorder.microphoneUnavailable', "The microphone isn't available", null],
  ['recorder.startFailed', "Recording couldn't start", null],
  ['recorder.noTranscript', 'Speech recognition returned no text', null],
  ['recorder.emptyAfterProcessing', 'Recognition returned text, but text processing removed everything. Check your replacement rules.', null],
  ['recorder.processingTimeout', 'Timed out waiting for a result; nothing came back. The recording was saved, so you can retry recognition.', null],
  ['recorder.connectionLost', 'The connection dropped, so this speech never reached the server. The recording was saved, so you can retry recognition.', '连接已断开，这段语音没有送达服务端（录音已保存，可重新识别）'],
  ['recorder.recognitionFailedTitle', 'Recognition failed', null],
  ['recorder.connectionLostTitle', 'Connection dropped', null],
  ['recorder.connectionLostDetail', 'This speech never reached the server.', null],
  ['recorder.protocolIncompleteTitle', 'Recognition ended without a result', null],
  ['recorder.protocolIncompleteDetail', 'The server closed this session without returning anything.', null],
  ['recorder.emptyAfterProcessingTitle', 'Recognition worked, but text processing emptied it', null],
  ['recorder.emptyAfterProcessingDetail', 'Check your text replacement rules — they removed everything this recognition produced.', null],
  ['recorder.processingTimeoutTitle', 'Timed out waiting for a result', null],
  ['recorder.processingTimeoutDetail', 'Nothing ever came back.', null],
  ['record.providerFailed', 'Speech processing failed. Check your voice engine or provider settings and try again.', null],
  ['asrProvider.doubao', 'Doubao ASR', null],
  ['asrProvider.qwenPlatform', 'Qwen ASR', null],
  ['asrProvider.mimo', 'Xiaomi MiMo', null],
  ['asrProvider.groq', 'Groq Whisper', null],
  ['asrProvider.openai', 'OpenAI Transcribe', null],
  ['asrProvider.gemini', 'Gemini Transcribe', null],
  ['asrProvider.openrouter', 'OpenRouter', null],
  ['asrProvider.openaiCompat', 'OpenAI-compatible service', null],
  ['asrProvider.missingUrl', 'no endpoint address yet', null],
  ['asrProvider.missingKey', 'no API key yet', null],
  ['asrProvider.regionGlobal', 'For international accounts.', null],
  ['asrProvider.missingAccessToken', 'no Access Token yet', null],
  ['asrProvider.missingAppId', 'no App ID yet', null],
  ['asrPlatform.doubao', 'Volcengine', null],
  ['asrPlatform.qwen', 'Alibaba Cloud Bailian', null],
  ['asrPlatform.mimo', 'Xiaomi', null],
  ['asrPlatform.openaiCompat', 'OpenAI-compatible service', null],
  ['modeStatus.doubao', 'Doubao', null],
  ['modeStatus.qwen', 'Qwen', null],
  ['modeStatus.qwenRealtime', 'Qwen Realtime', null],
  ['modeStatus.qwenAudioStream', 'Qwen Audio 3.0', null],
  ['modeStatus.qwenOmni', 'Qwen Omni', null],
  ['modeStatus.modelNotDownloaded', "The selected model hasn't been downloaded", null],
  ['modeStatus.modelListUnavailable', "Couldn't read the local model list", null],
  ['modeStatus.notConfigured', 'Not configured', null],
  ['modeStatus.noAsrService', 'No speech recognition service configured', null],
  ['modeStatus.noWorkspace', 'Workspace ID missing', null],
  ['promptPreset.updateAvailable', 'Built-in update available', null],
  ['builtinPreset.faithful', 'Faithful cleanup', null],
  ['builtinPreset.casual', 'Conversational cleanup', null],
  ['err.server.timeout', 'The server took too long to respond. It may be starting up or under heavy load — try again shortly.', '等待服务器响应超时。服务器可能正在启动或负载过高，稍后再试。'],
  ['err.server.unreachable', "Couldn't reach that address. Check the URL (including the https:// prefix), your network, and whether the service is running.", '连不上这个地址。检查网址有没有写错（含 https:// 前缀）、本机网络是否正常、服务是否已启动。'],
  ['err.server.forbidden', "The server refused the request (HTTP {status}). The address responds, but access is denied — make sure this is a Vokra backend and that a reverse proxy or firewall isn't blocking it.", '服务器拒绝了这个请求（HTTP {status}）。地址能连通，但没有访问权限——确认这是 Vokra 后端，且没有被反向代理或防火墙拦下。'],
  ['err.server.notVokra', "That address responds, but there's no Vokra service on it. Enter the service root here, without a /api or /ws path.", '地址能连通，但上面没有 Vokra 服务。这里要填服务的根地址，不要带 /api、/ws 之类的路径。'],
  ['err.server.internal', 'Server error (HTTP {status}). The address is right, the problem is on the server — check its logs.', '服务器内部错误（HTTP {status}）。地址是对的，问题在服务端——查看服务端日志。'],
  ['err.connectFailed', 'Connection failed.', '连接失败。'],
  ['err.provider.timeout', 'The provider took too long to respond. Try again shortly.', '等待供应商响应超时，稍后再试。'],
  ['err.provider.unreachable', "Couldn't reach the provider. Check your network, and whether you need a proxy to get there.", '连不上供应商的服务。检查本机网络，以及是否需要代理才能访问。'],
  ['err.provider.badKey', "The key was rejected. Check that it was copied in full with no stray spaces, and that the service is enabled in the provider's console.", '密钥被拒绝。确认复制完整、没有多余空格，且对应的服务已在供应商控制台开通。'],
  ['err.noAnswer', "Couldn't connect: nothing answered at that address.", '没有连上：那个地址没有应答。'],
  ['err.provider.missingKey', 'No key is set yet. Enter the API key in Settings, then try again.', '还没有填写密钥。请在设置里填好 API 密钥再试。'],
  ['err.provider.forbidden', "The service refused the request (403) without pointing at the key. Usually that means it isn't offered in your region, or this account doesn't have the model enabled.", '服务端拒绝了这次请求（403），且没有说是密钥的问题。常见原因是这家服务不向你所在的地区提供，或这个账号没有开通对应模型。'],
  ['err.provider.rateLimit', 'The provider rate-limited this request. Please retry shortly, or check your call limits in their console.', '被供应商限流。请稍后重试，或在控制台查看调用配额。'],
  ['err.provider.insufficientBalance', "Your account balance is too low, so the request was not sent. Top up in the provider's console and retry.", '账户余额不足，本次请求未能发出。请在供应商后台充值后重试。'],
  ['err.provider.noModel', "The provider says this model doesn't exist or isn't enabled for you. Pick another provider, or request access to the model in their console.", '供应商说这个模型不存在或未对你开通。换一个供应商，或到控制台申请该模型的权限。'],
  ['err.download.network', "The download stopped — couldn't reach the source. Try another download source, or download manually.", '下载中断，没能连上下载源。换一个下载源重试，或走手动下载。'],
  ['err.download.noSpace', "Not enough disk space, so the model didn't finish writing. Free up space, or pick another drive under Model storage location.", '磁盘空间不足，模型没能写完。清理目标磁盘，或在「模型存储位置」换一个盘。'],
  ['err.download.permission', 'No write permission. Check whether the model directory is locked or protected.', '没有写入权限。检查模型存储目录是否被占用或受保护。'],
  ['err.download.checksum', 'The file failed its checksum, so what arrived is incomplete. Try another download source.', '文件校验失败，下载到的内容不完整。换一个下载源重试。'],
  ['err.download.generic', 'Download failed. Try another download source, or download manually.', '下载失败。换一个下载源重试，或走手动下载。'],
  ['settings.general.language.hint', 'Changes only the app interface. Recognition language is set separately.', null],
  ['settings.shortcuts.escHint', "Press Esc while recording or processing to cancel. Nothing is inserted, and the recording isn't kept.", null],
  ['settings.shortcuts.handsFreeDesc', 'Best for talking at length: press once to start, press again to stop. Nothing to hold down.', null],
  ['settings.shortcuts.pttDesc', 'Best for short bursts: recording starts once the whole combination is held down, and stops as soon as you release any key.', null],
  ['settings.shortcuts.conflictPtt', 'Same as the Push-to-talk shortcut. Pick another key.', null],
  ['settings.shortcuts.conflictHandsFree', 'Same as the Hands-free shortcut. Pick another key.', null],
  ['settings.shortcuts.conflictAiToggle', 'That key already toggles AI cleanup. Pick another one.', null],
  ['settings.shortcuts.conflictPreset', 'That key already switches AI cleanup presets. Pick another one.', null],
  ['mic.virtualDefaultNote', 'The system default is a virtual device ({virtual}), so Vokra records from {device} instead. To record from the virtual device, select it above.', null],
  ['mic.level.silentDesc', 'No sound detected. Check whether the mic is muted or in use by another app.', null],
  ['mic.error.denied', 'Microphone access was denied. Allow it in Windows settings.', null],
  ['workMode.local.privacy', 'With AI cleanup off, nothing leaves your machine. With it on, only the text is sent to the AI.', null],
  ['workMode.hintBlocked', "{reason} — the hotkey won't do anything yet", null],
  ['server.urlEmpty', "The server address can't be empty.", null],
  ['asr.status.availableDetailHint', 'Tested {when}: transcribed {sec}s of audio in {latency} ({grade}){stale}', null],
  ['asr.staleSuffix', '. That result is over 24 hours old — worth retesting', null],
  ['asr.msg.batchNote', "These ran concurrently, so the timings affect each other and shouldn't be compared. Test a single card for accurate numbers.", null],
  ['local.source.mirror', 'HF Mirror (faster in China)', null],
  ['local.migrateNote', "Downloaded models are moved to the new location. Moving large files across drives can take a while — don't quit partway through.", null],
  ['localModel.qwen17Accurate.name', 'Qwen3-ASR 1.7B (high accuracy)', 'Qwen3-ASR 1.7B 高精度'],
  ['localModel.funasr.description', 'Fast and accurate—a balanced choice for Chinese dictation', '又快又准，中文口述的性价比之选'],
  ['localModel.sensevoice.languages', 'Chinese, English, Japanese, Korean, and Cantonese', '中英日韩粤'],
  ['appearance.wave.brightened', 'This color is too dark to see on the black overlay. It will be brightened to:', null],
  ['appearance.streamingPreviewText', "Let's meet with the team at three this afternoon and walk through the new release plan", '今天下午三点和团队开个会，把新版本的方案先过一遍'],
  ['history.emptyFavorites', 'Nothing starred yet. Tap the star on a record in History.', null],
  ['asrCorrection.diffCount', '{count} change(s)', '{count} 处改动'],
  ['asrCorrection.errorNotSupported', "This server doesn't support transcription corrections yet (its backend is older)", null],
  ['stats.recordsValue', '{count}', '{count} 条'],
  ['stats.sinceHint', 'Using Vokra since {date} — {days} days so far', null],
  ['configTransfer.nothingToShare', "There's nothing to share yet. Create a hotword group or cleanup preset first.", null],
  ['configTransfer.hotwordLimitWarning', '{current} custom hotwords will be enabled. Only the first {limit} can take effect.', null],
  ['backup.status.packingData', 'Collecting settings and history…', null],
  ['webdav.error.urlInsecure', 'Plain http is not supported: WebDAV uses basic authentication, so the password would be sent in the clear. Use https instead.', null],
  ['webdav.error.unauthorized', 'The server rejected the account or password. Nutstore requires an app password (Account Info → Security), not your login password.', null],
  ['webdav.error.unreachable', "Can't reach {host}. Check your network and try again.", null],
  ['diagnostics.aiDisabledHint', "AI cleanup is off, so cleanup presets and other AI-dependent features won't run. Turn it on from the top right of Home or the AI cleanup page in the sidebar.", null],
  ['diagnosticsReport.sendNeedsServerMode', 'Sending directly requires Server mode (Settings → Processing mode). You can also click Download to save the package and send it to the author.', null],
  ['feedback.tooFrequent', "You're sending feedback too often. Try again shortly.", null],
  ['server.asrNotReady', "{prefix}. It responds, but speech recognition isn't ready on that server, so you can't dictate with it yet. Check whether the ASR model loaded on the server.", null],
  ['server.noAi', "{prefix}. Connected. This server only does speech recognition, with AI cleanup off — you'll get the raw transcript, unpolished.", null],
  ['server.allGood', '{prefix}. Connected, with both speech recognition and AI cleanup available.', null],
  ['server.savedButUnreachable', "Address saved, but it isn't reachable: {message}", null],
  ['server.restoredPrefix', 'Restored the default address {url}', null],
  ['server.languageNote', 'Affects server recognition only. Auto works for most people; choose a language if short phrases are often misdetected.', null],
  ['asrTest.desc', 'Tests speed and accuracy with a built-in Chinese clip. AI cleanup is not included.', null],
  ['asrTest.unsavedWarning', 'There are unsaved changes above. The test uses the saved values, so save first.', null],
  ['asrTest.noResult', '(nothing was transcribed)', null],
  ['voiceEngine.advancedDesc', 'Recognition language · Compute backend · Keeping the model loaded · Storage location', null],
  ['local.notDownloadedWarning', "The selected model isn't downloaded, so the hotkey won't do anything. Download it, or pick one you already have.", null],
  ['local.gpuDetected', 'GPU detected: {gpu}. Recognition will prefer the GPU, and any model below will run.', null],
  ['local.unloadAfter', 'Now: memory is released after {duration} of inactivity, and the next take reloads the model.', null],
  ['local.backendHintCpu', 'With no usable GPU it falls back to the CPU. Everything still works, just a bit slower.', null],
  ['appearance.streamingHelp', 'On: shows text as you speak, but accuracy and hotword matching may be lower.\nOff: waits until you finish, with better accuracy and hotword matching.\nLeave this off if proper nouns matter.', null],
  ['appearance.streamingSetupNote', 'Doubao needs Streaming ASR 2.0 enabled; Qwen needs a workspace ID.', null],
  ['appearance.streamingPreviewLabel', 'LIVE TRANSCRIPT', null],
  ['stats.dailyAverageValue', '{records} takes / {chars} chars', null],
  ['stats.hourTooltip', '{hour}:00 — {count} takes', null],
  ['webdav.testOk', 'Connected. {count} backup(s) already there.', null],
  ['webdav.audioOnHint', 'Recordings make backups orders of magnitude larger, and every run re-uploads all of them. Free plans on services like Nutstore cap monthly upload bandwidth, which this can exhaust quickly.', null],
  ['webdav.restoreConfirmBody', "{name} will overwrite this machine's configuration. Whatever the backup contains gets replaced; what it does not contain (history, if only settings were backed up) stays as it is. Vokra restarts when it finishes.", null],
  ['webdav.error.verifySize', 'The file on the server is a different size than the local one, so the backup may be incomplete. Try again.', null],
  ['backup.fileProgress', '{done}/{total} recordings · {doneBytes} / {totalBytes}', null],
  ['backup.fullDesc', 'Everything in Settings, plus your history and recordings — for moving to another machine', null],
  ['record.recognizeTime', 'Transcribed in {total}s (ASR {asr}ms + LLM {llm}ms)', null],
  ['record.editHint', 'Click anywhere else to save · Esc to cancel', null],
  ['asrCorrection.consent', 'When you submit, this recording, the raw transcription, your corrected text and the hotwords used for it are sent to the author for experimental fine-tuning of the speech recognition model — technical testing only, never for commercial use. You can withdraw within {days} days; the recording and text are then deleted from the server.', null],
  ['diagnosticsReport.summaryValue', '{events} key events, {errors} errors, {warnings} warnings', null],
  ['diagnosticsReport.validationStatus', 'Screenshot validation: {status}. Maximum size per image: {limit} MB.', null],
  ['diagnostics.localEngineDetail', '{backend} · Process memory {memory} MB · transcribe.cpp {version}', null],
  ['feedback.sentAfter', 'Once the author approves it, you can follow up at', null],
];

// Texts whose sentence is kept once under a key of its own, because another
// page shows it alone: the placeholder and the key that fills it.
const SHARED_SENTENCES: Record<string, [string, string]> = { 'server.asrNotReady': ['{reason}', 'serverAddress.asrNotReady'] };
const whole = (dictionary: Record<string, string>, key: string) => {
  const shared = SHARED_SENTENCES[key];
  return shared ? dictionary[key].replace(shared[0], dictionary[shared[1]]) : dictionary[key];
};

describe('texts given word for word', () => {
  it.each(QUOTED)('%s', (key, english, chinese) => {
    expect(whole(en, key)).toBe(english);
    if (chinese !== null) expect(whole(zhCN, key)).toBe(chinese);
  });
});
