// What the user reads when the running program refuses, in both languages:
// a configuration file holding an address that cannot be used or JSON the
// parser cannot read, a configuration export the system refuses, a speech card's test of an address written wrong,
// a speech service on 127.0.0.1 that refuses the recording, a model hub that refuses a download or sends a file
// whose digest is not the one known, a models folder that cannot be written, a diagnostics package saved under
// a name without .zip, and a companion server that has stopped. The reasons come from the program
// itself and reach the page inside other messages; in Chinese no English
// reason is left, in English they read as the program wrote them.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, rm, stat, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, openAt, outputDir, startSimSession, until } from './harness.mjs';
import { startCompanion } from './companion.mjs';

const OUTPUT = await outputDir('e2e-output', 'refusal-words');
// The main window's smallest and its usual size.
const SIZES = [[800, 600], [1120, 768]];
// What the model hub sends for a file it does not refuse.
const HUB_BODY = Buffer.alloc(1000, 7);
const HUB_BODY_SHA = createHash('sha256').update(HUB_BODY).digest('hex');

// The Latin words a Chinese message may hold: names, a character's code, and
// what the program quotes as it came (a setting's place, an address, what
// the parser read).
const ALLOWED = new Set(['Vokra', 'JSON', 'HTTP', 'URL', 'API', 'Key', 'ASR', 'IPv4', 'IPv6', 'UTF-8', 'ftp', 'Groq', 'OpenAI']);
const englishIn = (text, quoted = []) => {
  let rest = text.replace(/'[^']*'/g, ' ').replace(/U\+[0-9A-F]{4,6}/g, ' ');
  for (const q of quoted) rest = rest.replaceAll(q, ' ');
  return [...rest.matchAll(/[A-Za-z][A-Za-z0-9.+#_-]*/g)].map((m) => m[0]).filter((w) => !ALLOWED.has(w));
};

// A message box and the text inside it fit the window at its real sizes.
async function shoot(page, name, selector) {
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    const box = page.locator(selector).first();
    await box.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(OUTPUT, `${name}-${width}x${height}.png`) });
    const cut = await box.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.scrollWidth > el.clientWidth + 1 || r.right > window.innerWidth + 1 ? `${el.scrollWidth} in ${el.clientWidth}, right ${r.right} of ${window.innerWidth}` : '';
    });
    assert.equal(cut, '', `${name} fits at ${width}x${height}`);
  }
}

const profile = (id, apiUrl) => ({
  id, provider: 'openai_compat', name: '', apiUrl, protocol: 'transcriptions', model: 'whisper-1',
  apiKey: 'sk-e2e-key', appId: '', console: 'new', otherKey: '', workspaceId: '', omniPrompt: '',
});

const LANGUAGES = {
  'zh-CN': {
    importFailed: '导入失败：',
    configAddress: '导入失败：配置文件里有不能使用的地址（appSettings.cloudAsr.profiles[0].apiUrl：含有反斜杠，浏览器会把它当作斜杠）；没有导入任何内容',
    exportFolder: /^导出失败：无法创建备份文件夹：(路径中有一部分不是文件夹|文件已存在)$/,
    jsonFailed: /^导入失败：无法解析文件，它可能已损坏或格式无效：第 1 行第 \d+ 列：读取值时出现语法错误：无效的字面量，最后读到的是 '/,
    misleading: '这个地址无法使用：Vokra 实际连接的服务器可能与显示的不同，什么也没有发送。',
    malformed: '这个地址写得不对，无法使用，什么也没有发送。',
    reasons: {
      backslash: '这个地址不能使用：含有反斜杠，浏览器会把它当作斜杠；没有发送任何内容',
      space: '这个地址不能使用：含有空格或其他空白字符（U+0020）；没有发送任何内容',
      dot: '这个地址不能使用：浏览器从中读出的主机是 127.0.0.1，请求却会发往 127.0.0.1.；没有发送任何内容',
      hostname: '无法构建请求：主机名无效',
      ftp: '无法构建请求：不允许使用 ftp 协议',
    },
    missingKey: '识别测试失败：还没有填写密钥。请在设置里填好 API 密钥再试。 豆包语音识别还缺少 API 密钥，请在设置里补上',
    refusedStatus: '豆包语音识别出错：45000030（这个账号没有开通所请求的资源，或者额度已用完；请到火山引擎控制台查看）：no quota left [',
    stopped: /^地址已保存，但连不上：连不上这个地址。/,
    download: {
      refused: '服务器没有给出文件：HTTP 500 服务器内部错误',
      digest: `SHA-256 校验不符：应为 ${'0'.repeat(64)}，实际是 ${HUB_BODY_SHA}`,
      unknown: '这个版本没有 Qwen3-ASR-1.7B-Q5_K_M.gguf 的 SHA-256 校验值，无法校验它',
    },
    modelsFolder: /^这个文件夹不能写入：/,
    notZip: '诊断文件必须保存为 Zip 压缩包',
  },
  en: {
    importFailed: 'Import failed: ',
    configAddress: 'Import failed: The configuration file holds an address that cannot be used (appSettings.cloudAsr.profiles[0].apiUrl: it holds a backslash, which a browser reads as a slash); nothing was imported',
    exportFolder: /^Export failed: Failed to create backup directory: (Not a directory \(os error 20\)|File exists \(os error 17\))$/,
    jsonFailed: /^Import failed: Failed to parse the file; it may be damaged or have an invalid format: parse error at line 1, column \d+: syntax error while parsing value - invalid literal; last read: '/,
    misleading: 'This address cannot be used: Vokra could reach another server than the one shown, so nothing was sent.',
    malformed: "This address isn't written correctly, so it cannot be used and nothing was sent.",
    reasons: {
      backslash: 'the address cannot be used: it holds a backslash, which a browser reads as a slash; nothing was sent',
      space: 'the address cannot be used: it holds a space or other white space (U+0020); nothing was sent',
      dot: 'the address cannot be used: a browser reads the host 127.0.0.1 from it, but the request would go to 127.0.0.1.; nothing was sent',
      hostname: 'builder error: Bad hostname',
      ftp: 'builder error: URL scheme is not allowed: ftp',
    },
    missingKey: 'The recognition test failed: No key is set yet. Enter the API key in Settings, then try again. Doubao ASR is missing API Key; complete it in Settings',
    refusedStatus: 'Doubao ASR error 45000030（This account has not enabled the requested resource or has exhausted its quota; check the Volcengine console）: no quota left [',
    stopped: /^Address saved, but it isn't reachable: Couldn't reach that address\./,
    download: {
      refused: 'Full download failed with HTTP 500 Internal Server Error',
      digest: `SHA-256 verification failed: expected ${'0'.repeat(64)}, got ${HUB_BODY_SHA}`,
      unknown: 'No SHA-256 digest is known for Qwen3-ASR-1.7B-Q5_K_M.gguf, so it cannot be verified',
    },
    modelsFolder: /^Directory is not writable: /,
    notZip: 'The diagnostics file must be saved as a .zip',
  },
};

// A speech service on 127.0.0.1 that answers every recognition with the
// status header of an account without the resource, as the service does.
async function startRefusingSpeechService() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      service.requests += 1;
      res.writeHead(200, { 'Content-Type': 'application/json', 'X-Api-Status-Code': '45000030', 'X-Api-Message': 'no quota left', 'X-Tt-Logid': 'e2e-log-1' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const service = {
    url: `http://127.0.0.1:${server.address().port}`,
    requests: 0,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
  return service;
}

// A model hub on 127.0.0.1: SenseVoice's file is refused with a server
// error page, anything else is sent whole as HUB_BODY, whose digest is not
// the one the checks file names.
async function startModelHub(dir) {
  const server = http.createServer((req, res) => {
    req.resume();
    if (req.url.includes('SenseVoiceSmall')) {
      res.writeHead(500, { 'Content-Type': 'text/html' }).end('<html><body>Internal error</body></html>');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(HUB_BODY.length) }).end(HUB_BODY);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  // Qwen3-ASR's file is left out: no digest is known for it.
  const checks = path.join(dir, 'model-checks');
  await writeFile(checks, ['SenseVoiceSmall-Q8_0.gguf', 'Fun-ASR-Nano-2512-Q8_0.gguf'].map((name) => `${'0'.repeat(64)} ${HUB_BODY.length} ${name}\n`).join(''));
  return {
    env: { VOKRA_MODEL_HUB_BASE: base, VOKRA_MODEL_MIRROR_BASE: `${base}/mirror`, VOKRA_MODEL_FILE_CHECKS: checks },
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Addresses of a speech service, each refused before anything is sent.
const ADDRESSES = {
  backslash: ['http://127.0.0.1:9\\@127.0.0.2:9/v1', 'misleading'],
  space: ['http://127.0.0.1:9 @127.0.0.2:9/v1', 'misleading'],
  dot: ['http://127.0.0.1.:9/v1', 'misleading'],
  hostname: ['http://exa<mple:9/v1', 'malformed'],
  ftp: ['ftp://127.0.0.1:9/v1', 'malformed'],
};

for (const [language, says] of Object.entries(LANGUAGES)) {
  describe(`refusals the running program words, in ${language}`, () => {
    let session;
    let main;
    let dir;
    let companion;
    let speech;
    let hub;
    const ok = (cmd, args) => callOk(main, cmd, args);

    before(async () => {
      dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-refusals-'));
      speech = await startRefusingSpeechService();
      hub = await startModelHub(dir);
      session = await startSimSession({ args: [`--sim-provider-host=doubao=${speech.url}`], env: hub.env });
      main = session.main;
      await ok('store_set', { key: 'onboardingVersion', value: '0.2.5' });
      await ok('store_set', { key: 'ui.language', value: language });
    });
    after(async () => {
      await session?.stop();
      await companion?.stop();
      await speech?.stop();
      await hub?.stop();
      if (dir) await rm(dir, { recursive: true, force: true });
    });

    async function importConfig(name, content) {
      const file = path.join(dir, name);
      await writeFile(file, content);
      await openAt(main, '#/settings', '[data-testid=backup-card]');
      await ok('sim:answer_file_dialog', { answer: file });
      await main.getByTestId('config-import').click();
      const error = main.getByTestId('backup-error');
      await error.waitFor({ timeout: 20_000 });
      return error.textContent();
    }

    it('a configuration file holding an address that cannot be used says where and why', async () => {
      const shown = await importConfig('address.json', JSON.stringify({
        kind: 'config',
        formatVersion: 1,
        appSettings: { 'cloudAsr.profiles': [profile('asr_planted', 'http://127.0.0.1:9\\@127.0.0.2:9/v1')] },
      }));
      assert.equal(shown, says.configAddress);
      if (language !== 'en') assert.deepEqual(englishIn(shown, ['appSettings.cloudAsr.profiles[0].apiUrl']), [], shown);
      await shoot(main, `config-address-${language}`, '[data-testid=backup-error]');
    });

    it('a configuration file the JSON parser cannot read says where and why', async () => {
      const shown = await importConfig('broken.json', '{"kind": "config", "formatVersion": tru}');
      assert.match(shown, says.jsonFailed);
      if (language !== 'en') assert.deepEqual(englishIn(shown), [], shown);
      await shoot(main, `config-json-${language}`, '[data-testid=backup-error]');
    });

    it('a configuration export the system refuses says what failed, and why in the words of the language', async () => {
      // A file where the backups folder goes: refused to every user, root too.
      const downloads = path.join(session.app.home, 'Downloads');
      const folder = path.join(downloads, 'Vokra Backups');
      await mkdir(downloads, { recursive: true });
      await writeFile(folder, 'not a folder');
      try {
        await openAt(main, '#/settings', '[data-testid=backup-card]');
        await main.getByTestId('config-export').click();
        const dialog = main.getByTestId('config-export-dialog');
        // The dialog exports once it has read what there is to export.
        await until(async () => !/正在读取设置|Reading settings/.test(await dialog.textContent().catch(() => '')), 'the settings read', 20_000);
        await main.getByTestId('config-export-confirm').click();
        const error = main.getByTestId('backup-error');
        await error.waitFor({ timeout: 20_000 });
        const shown = await error.textContent();
        assert.match(shown, says.exportFolder);
        if (language !== 'en') assert.deepEqual(englishIn(shown), [], shown);
        await shoot(main, `config-export-folder-${language}`, '[data-testid=backup-error]');
      } finally {
        await rm(folder, { force: true });
      }
    });

    it("a speech card's test of an address written wrong sends nothing and says what is wrong with it", async () => {
      await ok('store_set', { key: 'workMode', value: 'cloud_api' });
      for (const [name, [address, kind]] of Object.entries(ADDRESSES)) {
        await ok('store_set', { key: 'cloudAsr.profiles', value: [profile(`asr_${name}`, address)] });
        await ok('store_set', { key: 'cloudAsr.activeProfileId', value: `asr_${name}` });
        await openAt(main, '#/voice-engine', '[data-testid=asr-card]', 20_000);
        const card = main.getByTestId('asr-card').first();
        await card.hover();
        await card.getByTestId('asr-card-test').click();
        const notice = main.getByTestId('asr-notice');
        await until(async () => (await notice.textContent().catch(() => '')).includes(says.reasons[name]), `the ${name} refusal`, 30_000);
        const shown = await notice.textContent();
        assert.ok(shown.includes(says[kind]), `${name}: ${shown}`);
        if (language !== 'en') assert.deepEqual(englishIn(shown, ['127.0.0.1.', '127.0.0.1']), [], shown);
        if (name === 'backslash' || name === 'hostname') await shoot(main, `speech-${name}-${language}`, '[data-testid=asr-notice]');
      }
    });

    it('a recognition test with no key says the key is missing, and why', async () => {
      await ok('store_set', { key: 'workMode', value: 'cloud_api' });
      await ok('store_set', { key: 'cloudAsr.provider', value: 'doubao' });
      await ok('store_set', { key: 'cloudAsr.apiKey', value: '' });
      await openAt(main, '#/voice-engine', '[data-testid=recognition-test]', 20_000);
      await main.getByTestId('run-test').click();
      const failure = main.getByTestId('test-failure');
      await failure.waitFor({ timeout: 30_000 });
      const shown = await failure.textContent();
      assert.ok(shown.startsWith(says.missingKey), shown);
      await shoot(main, `missing-key-${language}`, '[data-testid=test-failure]');
    });

    it("a speech service's refused status reads in the page's language, the service's words and trace kept", async () => {
      await ok('store_set', { key: 'workMode', value: 'cloud_api' });
      await ok('store_set', { key: 'cloudAsr.provider', value: 'doubao' });
      await ok('store_set', { key: 'cloudAsr.apiKey', value: 'e2e-doubao-key' });
      await openAt(main, '#/voice-engine', '[data-testid=recognition-test]', 20_000);
      const before = speech.requests;
      await main.getByTestId('run-test').click();
      const failure = main.getByTestId('test-failure');
      await until(async () => (await failure.textContent().catch(() => '')).includes(says.refusedStatus), 'the refused status', 30_000);
      assert.ok(speech.requests > before, 'the recording reached the service');
      const shown = await failure.textContent();
      // The service's own message and its trace ids stay as they came.
      if (language !== 'en') assert.deepEqual(englishIn(shown.replace(/\[[^\]]*\]/g, ' '), ['no quota left']), [], shown);
      await shoot(main, `refused-status-${language}`, '[data-testid=test-failure]');
    });

    it('a model download the hub refuses, or whose file is not the one known, says why', async () => {
      await ok('store_set', { key: 'workMode', value: 'local' });
      await openAt(main, '#/voice-engine', '[data-testid=local-model-card]', 20_000);
      const models = { refused: 'sensevoice-small-gguf', digest: 'funasr-nano-2512-gguf', unknown: 'qwen3-asr-1.7b-gguf' };
      for (const [name, id] of Object.entries(models)) {
        const row = main.getByTestId(`model-${id}`);
        await row.getByTestId('model-download').click();
        const detail = row.locator('[data-testid=model-failure] .notice-detail');
        await detail.waitFor({ timeout: 60_000 });
        const shown = await detail.textContent();
        assert.equal(shown, says.download[name]);
        if (language !== 'en') assert.deepEqual(englishIn(shown, ['Qwen3-ASR-1.7B-Q5_K_M.gguf', HUB_BODY_SHA, 'SHA-256']), [], shown);
        await shoot(main, `model-download-${name}-${language}`, `[data-testid="model-${id}"] [data-testid=model-failure]`);
      }
    });

    it('a models folder that cannot be written says so, and nothing moves', async () => {
      await ok('store_set', { key: 'workMode', value: 'local' });
      await openAt(main, '#/voice-engine', '[data-testid=local-model-card]', 20_000);
      const before = await ok('get_models_dir', {});
      const advanced = main.getByTestId('local-advanced');
      if ((await advanced.getAttribute('open')) === null) await main.getByTestId('local-advanced-toggle').click();
      // The kernel's settings folder: no file can be made there, by root either.
      await ok('sim:answer_file_dialog', { answer: '/proc/sys' });
      await main.getByTestId('change-models-dir').click();
      await main.getByTestId('confirm-models-dir').click();
      const detail = main.locator('[data-testid=models-dir-error] .notice-detail');
      await detail.waitFor({ timeout: 20_000 });
      const shown = await detail.textContent();
      assert.match(shown, says.modelsFolder);
      if (language !== 'en') assert.deepEqual(englishIn(shown), [], shown);
      assert.deepEqual(await ok('get_models_dir', {}), before);
      await shoot(main, `models-folder-${language}`, '[data-testid=models-dir-error]');
    });

    it('a diagnostics package saved under a name without .zip says so, and nothing is written', async () => {
      await openAt(main, '#/diagnostics', '[data-testid=report-form]', 20_000);
      const chosen = path.join(dir, 'my-report');
      await ok('sim:answer_file_dialog', { answer: chosen });
      await main.getByTestId('issue-crash').click();
      await main.getByTestId('report-download').click();
      const error = main.getByTestId('report-error');
      await error.waitFor({ timeout: 30_000 });
      const shown = await error.textContent();
      assert.ok(shown.includes(says.notZip), shown);
      // The archive format's name is a name.
      if (language !== 'en') assert.deepEqual(englishIn(shown, ['Zip']), [], shown);
      await assert.rejects(stat(chosen));
      await shoot(main, `diagnostics-not-zip-${language}`, '[data-testid=report-error]');
    });

    it('a companion server that has stopped is called unreachable', async () => {
      companion = await startCompanion();
      const address = `http://127.0.0.1:${companion.port}`;
      await ok('store_set', { key: 'workMode', value: 'server' });
      await openAt(main, '#/voice-engine', '[data-testid=server-address-card]', 20_000);
      const notice = main.getByTestId('address-notice');
      await main.getByTestId('server-address').fill(address);
      await main.getByTestId('save-address').click();
      await until(async () => (await notice.getAttribute('class').catch(() => '')).match(/success|warning/), 'the check of the running server', 30_000);
      await companion.kill();
      // Saved again once it has stopped: nothing answers there now.
      await main.getByTestId('server-address').fill(`${address}/`);
      await main.getByTestId('server-address').fill(address);
      await main.getByTestId('save-address').click();
      await until(async () => says.stopped.test(await notice.textContent().catch(() => '')), 'the stopped server', 30_000);
      if (language !== 'en') assert.deepEqual(englishIn(await notice.textContent(), [address, 'https://']), []);
      await shoot(main, `stopped-server-${language}`, '[data-testid=address-notice]');
    });
  });
}
