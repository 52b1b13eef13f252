// Work mode "local" end to end: push-to-talk on the simulated desktop, real
// English speech from a fake microphone in headless Chromium, recognition by
// the program's own engine library (pocketsphinx behind a GGUF descriptor in
// the models folder), the text in a simulated edit control and history; and
// the voice-engine page's recognition test through the same model.

import assert from 'node:assert/strict';
import { copyFile, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { RIGHT_CTRL, holdUntilRecording, localTranscribeRaw, speechWav } from './companion.mjs';
import { SENTENCE, checkPaste, localHears, plain, recordOf } from './heard.mjs';
import { ROOT, call, callOk, dictationRecord, launchBrowser, logText, openPage, startVokra, until } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const SPHINX_GGUF = process.env.VOKRA_SPHINX_GGUF || path.join(ROOT, 'build', 'models', 'pocketsphinx-en-us.gguf');
// The catalogue entry whose file the descriptor stands in for, so the page
// counts the model as downloaded.
const MODEL = 'parakeet-unified-en-0.6b-gguf';
const MODEL_FILE = 'parakeet-unified-en-0.6b-Q4_K_M.gguf';

/** `local_transcribe_raw` of `pcm` through the page's bridge, with the catalogue model by default. */
const transcribeRaw = (page, pcm, header = { modelId: MODEL, language: 'auto', accelerator: 'auto', gpuDevice: '' }) =>
  localTranscribeRaw(page, pcm, header);

/** Low noise, never exact zeros, like a quiet microphone. */
function quiet(seconds) {
  const n = Math.round(seconds * 16000);
  const b = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) b.writeInt16LE(((i * 7919) % 41) - 20, i * 2);
  return b;
}

describe('local dictation with the engine library', () => {
  let dir;
  let app;
  let browser;
  let main;
  let wav;
  const console = [];
  const ok = (cmd, args) => callOk(main, cmd, args);
  const logCount = async (text) => (await logText(app)).split(text).length - 1;
  const press = (down) => ok('sim:key', { vk: RIGHT_CTRL, down });

  /** The edit control once the dictation's text landed in it, with `since`, the time of the press (see dictationRecord). */
  async function dictate() {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    // Pressed again until the page hears it; a model released before loads
    // first, which a busy machine takes its time over.
    const since = await holdUntilRecording({ main, log: console }).catch((error) => {
      throw new Error(`${error.message}; page log:\n${console.slice(-30).join('\n')}`);
    });
    await sleep(wav.seconds * 1000 + 300);
    await press(false);
    const field = await until(async () => {
      const f = await ok('sim:field', { window: opened.hwnd });
      return f.text !== '' && f;
    }, 'text in the edit control', 45_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${console.slice(-30).join('\n')}`);
    });
    return { ...field, since };
  }

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-local-'));
    wav = await speechWav(dir);
    app = await startVokra(['--platform=sim']);
    const models = path.join(app.home, '.local', 'share', 'com.vokra.app', 'models');
    await mkdir(path.join(models, MODEL), { recursive: true });
    await copyFile(SPHINX_GGUF, path.join(models, MODEL, MODEL_FILE));
    browser = await launchBrowser({
      args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav.file}`],
    });
    main = await openPage(browser, app.windows.get('main'));
    for (const [key, value] of Object.entries({ workMode: 'local', 'localAsr.modelId': MODEL })) {
      await ok('store_set', { key, value });
    }
    main.on('console', (message) => console.push(message.text()));
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    // The page preloads the model once it sees it downloaded. The wait ends
    // on the load's end either way; its bound only keeps a lost preload from
    // hanging the file, as a load beside a heavy build takes its time.
    const preloaded = await until(
      async () =>
        ((await logCount('GGUF ASR ready')) > 0 && 'ready') ||
        (console.some((line) => /Local model preload failed|; provider is not ready/.test(line)) && 'failed'),
      'the preload',
      180_000,
    ).catch((error) => error.message);
    assert.equal(preloaded, 'ready', `page log:\n${console.slice(-30).join('\n')}\nprogram log:\n${(await logText(app)).slice(-3000)}`);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it('lists the model as downloaded and says which architecture runs it', async () => {
    const downloaded = await ok('list_downloaded_models');
    assert.deepEqual(downloaded.map((m) => [m.id, m.complete]), [[MODEL, true]]);
    const log = await logText(app);
    assert.match(log, new RegExp(`GGUF ASR ready in \\d+ms \\(load \\d+ms \\+ warmup \\d+ms\\): ${MODEL} arch=pocketsphinx backend=CPU`));
    const diag = await ok('gguf_asr_diagnostics');
    assert.equal(diag.current_backend, 'CPU');
    assert.equal(diag.native_version, '0.1.3');
    assert.equal(diag.loading_model, null);
  });

  // A dictation's paste against what the engine hears in the recording the
  // program kept: a starved browser drops microphone frames.
  const checkLocalPaste = async ({ text: pasted, since }) =>
    checkPaste({ pasted, record: await recordOf(main, pasted, since), spoken: wav.seconds, recognise: (file) => localHears(main, MODEL, file) });

  it('the engine hears the test sentence, without the browser', async () => {
    assert.match(plain(await localHears(main, MODEL, wav.file)), SENTENCE);
  });

  it('pastes what was said and keeps the run in history as local', async () => {
    const field = await dictate();
    await checkLocalPaste(field);
    const record = await dictationRecord(main, field.since);
    assert.equal(record.workMode, 'local');
    assert.equal(record.asrText.toLowerCase().replace(/\.$/, ''), field.text.toLowerCase().replace(/\.$/, ''));
  });

  it('silence alone gives no text and loads no model', async () => {
    await ok('unload_local_model');
    const loads = await logCount('Loading GGUF ASR model');
    const r = await transcribeRaw(main, quiet(3));
    assert.ok(r.ok, r.error);
    assert.equal(r.value.text, '');
    assert.equal(await logCount('Loading GGUF ASR model'), loads);
    assert.equal((await ok('gguf_asr_diagnostics')).current_backend, null);
    assert.ok((await logCount('VAD detected no speech; model inference was skipped audio_sec=3.0')) >= 1);
  });

  it('a 45-second recording is recognised in two pieces', async () => {
    const speech = await readFile('/usr/share/pocketsphinx/test/data/goforward.raw');
    const parts = [];
    let bytes = 0;
    while (bytes < 45 * 32000) {
      parts.push(speech, quiet(0.2));
      bytes += speech.length + 6400;
    }
    const pcm = Buffer.concat(parts).subarray(0, 45 * 32000);
    const r = await transcribeRaw(main, pcm);
    assert.ok(r.ok, r.error);
    assert.ok((r.value.text.match(/forward/g) ?? []).length >= 10, r.value.text);
    assert.match(await logText(app), /\[provider\] local\/asr chunked audio_sec=45\.0 chunks=2 longest_sec=\d+\.\d/);
  });

  it('bad input answers its exact error and loads nothing', async () => {
    await ok('unload_local_model');
    const loads = await logCount('Loading GGUF ASR model');
    const cases = [
      [{ audioB64: 'AAAA\nAAAA', modelId: MODEL }, 'vokra_error:connect_failed:Failed to decode base64 audio: Invalid input length.'],
      [{ audioB64: 'AA=A', modelId: MODEL }, 'vokra_error:connect_failed:Failed to decode base64 audio: Invalid padding at offset 2.'],
      [{ audioB64: 'AAAA', modelId: MODEL }, 'vokra_error:connect_failed:PCM data length must be a multiple of a 16-bit sample; received 3 bytes'],
      [{ audioB64: quiet(1).toString('base64'), modelId: '../escape' }, null],
    ];
    for (const [args, error] of cases) {
      const r = await call(main, 'local_transcribe', args);
      if (error) assert.ok(!r.ok && r.error.endsWith(error), `${r.error} / ${error}`);
      else assert.ok(r.ok && r.value.text === '', JSON.stringify(r));  // silence: no model, so no id check either
    }
    const speech = await readFile('/usr/share/pocketsphinx/test/data/goforward.raw');
    const badId = await transcribeRaw(main, speech, { modelId: '..', language: null });
    assert.match(badId.error, /vokra_error:connect_failed:Invalid model id: \.\./);
    const missing = await transcribeRaw(main, speech, { modelId: 'sensevoice-small-gguf' });
    assert.match(missing.error, /vokra_error:connect_failed:The model has not been downloaded/);
    assert.equal(await logCount('Loading GGUF ASR model'), loads);
    const short = await main.evaluate(async () => {
      try {
        await window.__VOKRA__.invoke('local_transcribe_raw', new Uint8Array([1, 0, 0]));
      } catch (error) {
        return String(error);
      }
    });
    assert.match(short, /Binary request body is too short/);
  });

  it('the voice-engine commands answer through the bridge', async () => {
    const available = await ok('list_available_models');
    assert.equal(available.length, 7);
    assert.equal(available[1].sources[0].source, 'HuggingFace Mirror');
    const dirs = await ok('get_models_dir');
    assert.deepEqual(Object.keys(dirs), ['current', 'default_dir', 'is_custom']);
    assert.equal(dirs.is_custom, false);
    assert.equal(await ok('legacy_models_reclaimed_bytes'), 0);
    assert.equal(await ok('set_local_model_idle_unload', { idleMinutes: 30 }), null);
    const refused = await call(main, 'set_local_model_idle_unload', { idleMinutes: 15 });
    assert.match(refused.error, /Unsupported model idle unload interval: 15/);
    // The recording installed beside the program: a 44-byte header, then 16 kHz mono PCM.
    const wavB64 = await ok('get_test_audio_b64');
    const wavBytes = Buffer.from(wavB64, 'base64');
    assert.equal(wavBytes.subarray(36, 40).toString(), 'data');
    const bench = await ok('run_asr_benchmark', { modelId: MODEL, language: null });
    assert.deepEqual(Object.keys(bench), ['text', 'elapsed_ms', 'audio_duration_sec', 'model_id', 'rtf']);
    assert.equal(bench.model_id, MODEL);
    assert.equal(bench.audio_duration_sec, (wavBytes.length - 44) / 32000);
    // Moving the folder with its model keeps it listed and loadable.
    const moved = path.join(app.home, 'moved-models');
    assert.equal(await ok('set_models_dir', { dir: ` ${moved} `, moveExisting: true }), moved);
    assert.equal((await ok('get_models_dir')).is_custom, true);
    assert.equal(await ok('store_get', { key: 'localAsr.modelsDir' }), moved);
    const listed = await ok('list_downloaded_models');
    assert.equal(listed[0].path, path.join(moved, MODEL));
    assert.match(await ok('preload_local_model', { modelId: MODEL }), /^Model loaded \(\d+ms\)$/);
    const relative = await call(main, 'set_models_dir', { dir: 'relative/models', moveExisting: true });
    assert.match(relative.error, /The models folder must be an absolute path: relative\/models/);
  });

  it('after the model is released the next dictation loads it again', async () => {
    await ok('unload_local_model');
    const loads = await logCount(`Loading GGUF ASR model: ${MODEL}`);
    await checkLocalPaste(await dictate());
    assert.equal(await logCount(`Loading GGUF ASR model: ${MODEL}`), loads + 1);
  });

  it("the voice-engine page's recognition test runs the built-in clip through the local model", async () => {
    await ok('store_set', { key: 'onboardingVersion', value: '0.2.5' });
    await main.evaluate(() => (window.location.hash = '#/voice-engine'));
    await main.reload();
    await main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await main.getByTestId('run-test').click();
    await main.getByTestId('test-result').waitFor({ timeout: 60_000 });
    const seconds = ((Buffer.from(await ok('get_test_audio_b64'), 'base64').length - 44) / 32000).toFixed(1);
    const line = await main.getByTestId('test-result').locator('.row').textContent();
    assert.equal(line.replace(/Took \d+ms$/, 'Took Nms'), `Local${MODEL}Audio ${seconds}sTook Nms`);
    assert.equal(await main.getByTestId('test-failure').count(), 0);
  });
});
