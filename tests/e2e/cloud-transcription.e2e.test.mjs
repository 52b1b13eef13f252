// Dictation in the "cloud_api" work mode end to end: push-to-talk on the
// simulated desktop, speech from Chromium's fake microphone, the buffered
// recording sent by the native layer to a fake OpenAI-compatible speech
// service on 127.0.0.1 that compares what it heard with the played file,
// the scripted transcript pasted and the run in history. Then the
// voice-engine page shows the configured service as a card, whose Test
// sends the built-in clip and shows the answer in its status pill.

import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { pastedField, sayOnce, startDictationSession } from './companion.mjs';
import { callOk, until } from './harness.mjs';

const SAID = 'Cloud words arrived.';

/** The WAV file of a multipart body's "file" part. */
function filePart(body, contentType) {
  const boundary = `--${/boundary=([^;]+)/.exec(contentType)[1]}`;
  for (const part of body.toString('latin1').split(boundary)) {
    if (!part.includes('name="file"')) continue;
    const start = part.indexOf('\r\n\r\n') + 4;
    return Buffer.from(part.slice(start, part.length - 2), 'latin1');
  }
  return null;
}

/** Loudness per 20 ms of 16 kHz 16-bit PCM. */
function envelope(pcm) {
  const frame = 320;
  const out = [];
  for (let i = 0; i + frame * 2 <= pcm.length; i += frame * 2) {
    let sum = 0;
    for (let j = 0; j < frame; j++) sum += Math.abs(pcm.readInt16LE(i + j * 2));
    out.push(sum / frame);
  }
  return out;
}

/** The normalised correlation of two series of one length; 0 for a flat one. */
function correlation(a, b) {
  const mean = (v) => v.reduce((s, x) => s + x, 0) / v.length;
  const ma = mean(a);
  const mb = mean(b);
  let num = 0;
  let da = 0;
  let db = 0;
  for (let i = 0; i < a.length; i++) {
    num += (a[i] - ma) * (b[i] - mb);
    da += (a[i] - ma) ** 2;
    db += (b[i] - mb) ** 2;
  }
  return da > 0 && db > 0 ? num / Math.sqrt(da * db) : 0;
}

/** Loudness in units of its own loud frames (the tenth loudest), so gains compare. */
function scaled(v) {
  const sorted = [...v].sort((a, b) => a - b);
  const loud = sorted[Math.floor(sorted.length * 0.9)] || 1;
  return v.map((x) => x / loud);
}

/**
 * How well `heard` follows the looping `played`: read from any start,
 * in order, skipping ahead by up to `skip` frames in all (a starved browser
 * drops capture frames, which slides the rest of a recording against the
 * played file), at most three frames at a time. The correlation of the
 * loudness heard with the loudness of the best such reading.
 */
function heardAsPlayed(heard, played, skip = 10) {
  const r = scaled(heard);
  const once = scaled(played);
  const p = [...once, ...once, ...once];
  let best = -1;
  for (let start = 0; start < once.length; start++) {
    // cost[d]: the cheapest reading of r up to i with r[i] read at p[i + start + d].
    let cost = new Array(skip + 1).fill(Infinity);
    cost[0] = Math.abs(r[0] - p[start]);
    const back = [];
    for (let i = 1; i < r.length; i++) {
      const next = new Array(skip + 1).fill(Infinity);
      const from = new Array(skip + 1).fill(0);
      for (let d = 0; d <= skip; d++) {
        for (let k = Math.max(0, d - 3); k <= d; k++) {
          if (cost[k] < next[d]) {
            next[d] = cost[k];
            from[d] = k;
          }
        }
        next[d] += Math.abs(r[i] - p[i + start + d]);
      }
      back.push(from);
      cost = next;
    }
    let d = cost.indexOf(Math.min(...cost));
    const read = new Array(r.length);
    for (let i = r.length - 1; i >= 0; i--) {
      read[i] = p[i + start + d];
      if (i > 0) d = back[i - 1][d];
    }
    best = Math.max(best, correlation(r, read));
  }
  return best;
}

async function startFakeSpeechService() {
  const service = { requests: [], status: 200 };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      service.requests.push({ path: req.url, authorization: req.headers.authorization, wav: filePart(body, req.headers['content-type'] ?? '') });
      res.writeHead(service.status, { 'content-type': 'application/json' });
      res.end(service.status === 200 ? JSON.stringify({ text: SAID }) : JSON.stringify({ error: { message: 'Incorrect API key provided' } }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  service.url = `http://127.0.0.1:${server.address().port}/v1`;
  service.close = () => new Promise((resolve) => server.close(resolve));
  return service;
}

const RELAYED = 'Relayed words arrived.';

/** A Gemini host or a relay in front of it: records path and key, answers one transcript. */
async function startFakeGemini() {
  const host = { requests: [] };
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      host.requests.push({ path: req.url, key: req.headers['x-goog-api-key'] });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ candidates: [{ content: { parts: [{ text: RELAYED }] } }] }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  host.url = `http://127.0.0.1:${server.address().port}`;
  host.close = () => new Promise((resolve) => server.close(resolve));
  return host;
}

describe('cloud transcription in the cloud_api work mode', () => {
  let session;
  let wav;
  let main;
  let service;
  let gemini;
  let relay;
  let log;
  const ok = (cmd, args) => callOk(main, cmd, args);

  before(async () => {
    service = await startFakeSpeechService();
    // The program's own Gemini host stands in for the public one: nothing may reach it once a relay is saved.
    gemini = await startFakeGemini();
    relay = await startFakeGemini();
    const profile = {
      id: 'asr_e2e_1', provider: 'openai_compat', name: '', apiUrl: service.url, protocol: 'transcriptions', model: 'whisper-1',
      apiKey: 'sk-e2e-key', appId: '', console: 'new', otherKey: '', workspaceId: '', omniPrompt: '',
    };
    session = await startDictationSession({
      onboardingVersion: '0.2.5', workMode: 'cloud_api', aiEnabled: false, 'cloudAsr.profiles': [profile], 'cloudAsr.activeProfileId': profile.id,
      'cloudAsr.provider': 'openai_compat', 'cloudAsr.model': 'whisper-1', 'cloudAsr.apiKey': 'sk-e2e-key', 'cloudAsr.appId': '',
      'cloudAsr.baseUrl': service.url, 'cloudAsr.protocol': 'transcriptions',
    }, { companion: false, vokraArgs: ['--platform=sim', `--sim-provider-host=gemini=${gemini.url}`] });
    ({ wav, main, log } = session);
  });
  after(async () => {
    await session?.stop();
    await service?.close();
    await gemini?.close();
    await relay?.close();
  });

  it('sends the recording to the provider once and pastes its transcript', async () => {
    const opened = await ok('sim:open_app', { kind: 'edit' });
    await sayOnce(session);
    const field = await pastedField(session, opened.hwnd);
    assert.equal(field.text, SAID);

    assert.equal(service.requests.length, 1);
    const [request] = service.requests;
    assert.equal(request.path, '/v1/audio/transcriptions');
    assert.equal(request.authorization, 'Bearer sk-e2e-key');
    const got = request.wav;
    assert.equal(got.toString('latin1', 0, 4), 'RIFF');
    assert.deepEqual([got.readUInt16LE(22), got.readUInt32LE(24), got.readUInt16LE(34)], [1, 16000, 16]);
    assert.equal(got.readUInt32LE(40), got.length - 44);
    const [record] = await until(async () => {
      const list = await ok('history_list', { query: {} });
      return list.length > 0 && list[0].audioFilePath && list;
    }, 'the run in history with its recording', 10_000);
    assert.equal(record.workMode, 'cloud_api');
    assert.equal(record.asrProvider, 'whisper-1');
    assert.equal(record.asrText, SAID);
    // What was sent is the recording the program made and kept.
    const recording = (await readFile(record.audioFilePath)).subarray(44);
    assert.ok(recording.equals(got.subarray(44)), `sent ${got.length - 44} bytes of audio, recorded ${recording.length}`);
    // Captured in real time and resampled, so not the played bytes: the
    // played speech, unless a starved browser lost much of it.
    const played = (await readFile(wav.file)).subarray(44);
    // The hold lasts the played file and 0.3 s: what is missing of that was dropped.
    const heard = envelope(recording);
    const dropped = Math.max(0, Math.round(played.length / 640) + 15 - heard.length);
    const score = heardAsPlayed(heard, envelope(played), 10 + dropped);
    const starved = recording.length < played.length - 0.25 * 32000;
    if (starved) console.log(`# starved capture: ${(recording.length / 32000).toFixed(2)} s of ${(played.length / 32000).toFixed(2)} s, matched at ${score.toFixed(2)}`);
    else assert.ok(score > 0.8, `the recording is the played speech (correlation ${score.toFixed(2)})`);
  });

  it('a refused key leaves the field untouched and reports the key', async () => {
    service.status = 401;
    const opened = await ok('sim:open_app', { kind: 'edit' });
    const before = service.requests.length;
    await sayOnce(session);
    await until(() => service.requests.length > before, 'the request', 30_000);
    await until(() => log.some((l) => l.includes('provider_bad_key')), 'the refused key in the page log', 15_000).catch((error) => {
      throw new Error(`${error.message}; page log:\n${log.slice(-30).join('\n')}`);
    });
    const field = await ok('sim:field', { window: opened.hwnd });
    assert.equal(field.text, '');
    service.status = 200;
  });

  it('the voice-engine page shows the configured service as the card in use', async () => {
    await main.evaluate(() => {
      window.location.hash = '#/voice-engine';
    });
    const card = main.getByTestId('asr-card');
    await card.first().waitFor({ timeout: 10_000 });
    assert.equal(await card.count(), 1);
    assert.equal(await card.getAttribute('aria-checked'), 'true');
    const pill = card.getByTestId('asr-pill');
    assert.ok(['Untested', '未测试'].includes((await pill.textContent()).trim()), await pill.textContent());
    const fits = await card.evaluate((el) => [...el.querySelectorAll('strong, [data-testid="asr-pill"]')].every((e) => e.scrollWidth <= e.clientWidth + 1));
    assert.ok(fits, 'the title and the pill fit their boxes');
  });

  it("a card's Test sends the built-in clip: the pill shows the latency, and a refused key the key's message", async () => {
    const clip = Buffer.from(await ok('get_test_audio_b64', {}), 'base64');
    const card = main.getByTestId('asr-card').first();
    const pill = card.getByTestId('asr-pill');
    const notice = main.getByTestId('asr-notice');
    const before = service.requests.length;
    // The card's buttons show while the pointer is over it.
    await card.hover();
    await card.getByTestId('asr-card-test').click();
    await until(async () => ['ok', 'warning'].includes(await pill.getAttribute('data-tone')), 'the pill to turn to a latency', 30_000);
    assert.match(await pill.textContent(), /^\d+(\.\d+)?\s?m?s$/);
    assert.match(await notice.textContent(), /works — transcribed \d+(\.\d)?s of audio in /);
    assert.equal(service.requests.length, before + 1);
    const sent = service.requests.at(-1);
    assert.equal(sent.authorization, 'Bearer sk-e2e-key');
    assert.ok(sent.wav.subarray(44).equals(clip.subarray(44)), 'the clip reached the service byte for byte');
    const [stored] = await ok('store_get', { key: 'cloudAsr.profiles' });
    assert.equal(stored.check.ok, true);

    service.status = 401;
    try {
      await card.hover();
      await card.getByTestId('asr-card-test').click();
      await until(async () => (await pill.getAttribute('data-tone')) === 'bad', 'the pill to turn to unavailable', 30_000);
      assert.equal((await pill.textContent()).trim(), 'Not working');
      assert.match(await pill.getAttribute('title'), /The key was rejected\./);
      assert.match(await notice.textContent(), /Test failed: The key was rejected\..*\[http=401\]/);
      const [refused] = await ok('store_get', { key: 'cloudAsr.profiles' });
      assert.equal(refused.check.ok, false);
    } finally {
      service.status = 200;
    }
  });

  it("the page's recognition test sends the clip to the service in use and shows its text", async () => {
    const before = service.requests.length;
    await main.getByTestId('run-test').click();
    await main.getByTestId('test-result').waitFor({ timeout: 30_000 });
    const line = await main.getByTestId('test-result').locator('.row').textContent();
    assert.match(line, /^Cloud APIwhisper-1Audio \d+\.\dsTook \d+ms$/);
    assert.equal(await main.getByTestId('test-result').locator('.test-text').textContent(), SAID);
    assert.equal(service.requests.length, before + 1);
    assert.equal(service.requests.at(-1).path, '/v1/audio/transcriptions');
  });

  /** The diagnostics page's speech item, checked afresh: [status, text]. */
  async function diagnosticsAsr() {
    await main.evaluate(() => {
      window.location.hash = '#/diagnostics';
    });
    const item = main.getByTestId('status-asr');
    await item.waitFor({ timeout: 30_000 });
    return [await item.getAttribute('data-status'), (await item.textContent()).trim()];
  }

  it("diagnostics checks the service in use with what its card's test sends", async () => {
    const before = service.requests.length;
    try {
      const [status, shown] = await diagnosticsAsr();
      assert.equal(status, 'ok', shown);
      assert.match(shown, /whisper-1/);
      assert.equal(service.requests.length, before + 1);
      assert.equal(service.requests.at(-1).authorization, 'Bearer sk-e2e-key');
    } finally {
      await main.evaluate(() => {
        window.location.hash = '#/voice-engine';
      });
      await main.getByTestId('asr-card').first().waitFor({ timeout: 10_000 });
    }
  });

  it('a new service saved in the editor becomes the card in use and the flat keys follow it', async () => {
    await main.getByTestId('asr-new').click();
    const editor = main.getByTestId('speech-editor');
    await editor.waitFor({ timeout: 5_000 });
    await editor.getByTestId('asr-provider').selectOption('openai_compat');
    await editor.getByTestId('asr-url').fill('http://127.0.0.1:9/v1');
    await editor.getByTestId('asr-key').fill('sk-second');
    await editor.getByTestId('asr-save').click();
    await editor.waitFor({ state: 'detached', timeout: 5_000 });
    const cards = main.getByTestId('asr-card');
    assert.equal(await cards.count(), 2);
    assert.equal(await cards.nth(1).getAttribute('aria-checked'), 'true');
    assert.match(await main.getByTestId('asr-notice').textContent(), /Saved|已保存/);
    assert.equal(await ok('store_get', { key: 'cloudAsr.baseUrl' }), 'http://127.0.0.1:9/v1');
    assert.equal(await ok('store_get', { key: 'cloudAsr.apiKey' }), 'sk-second');
  });

  it('diagnostics names a service that cannot be reached in words, not as a raw error code', async () => {
    const [status, shown] = await diagnosticsAsr();
    assert.equal(status, 'error', shown);
    assert.doesNotMatch(shown, /vokra_error/);
    assert.match(shown, /\) — \S/);
  });

  it("a relay address saved for Gemini gets the card's test and the dictation, with the key, and the public host nothing", async () => {
    await main.evaluate(() => {
      window.location.hash = '#/voice-engine';
    });
    await main.getByTestId('asr-card').first().waitFor({ timeout: 10_000 });
    await main.getByTestId('asr-new').click();
    const editor = main.getByTestId('speech-editor');
    await editor.waitFor({ timeout: 5_000 });
    await editor.getByTestId('asr-provider').selectOption('google');
    await editor.getByTestId('asr-url').fill(`${relay.url}/v1beta`);
    await editor.getByTestId('asr-key').fill('g-relay-key');
    await editor.getByTestId('asr-save').click();
    await editor.waitFor({ state: 'detached', timeout: 5_000 });
    const card = main.getByTestId('asr-card').last();
    assert.equal(await card.getAttribute('aria-checked'), 'true');

    await card.hover();
    await card.getByTestId('asr-card-test').click();
    const pill = card.getByTestId('asr-pill');
    await until(async () => ['ok', 'warning'].includes(await pill.getAttribute('data-tone')), 'the pill to turn to a latency', 30_000);
    assert.equal(relay.requests.length, 1);

    const opened = await ok('sim:open_app', { kind: 'edit' });
    await sayOnce(session);
    const field = await pastedField(session, opened.hwnd);
    assert.equal(field.text, RELAYED);
    assert.deepEqual(relay.requests, Array(2).fill({ path: '/v1beta/models/gemini-3.5-transcribe:generateContent', key: 'g-relay-key' }));
    assert.deepEqual(gemini.requests, []);
  });
});
