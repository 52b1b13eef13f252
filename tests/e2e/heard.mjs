// What a dictation through Chromium's fake microphone should have pasted.
//
// A starved browser drops microphone frames (a user's microphone does the
// same under load), and the recogniser then hears other words. So the paste
// is compared with what the same recogniser gives for the audio the program
// really captured, its archived recording; the test sentence itself is
// proven separately, without the browser. A capture shorter than the speech
// is reported as starved, not as a wrong transcript.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { HEARD, localTranscribeRaw } from './companion.mjs';
import { WebSocket, callOk, until } from './harness.mjs';

/** What the test sentence is when the recogniser hears all of it. */
export const SENTENCE = /^go forward ten meters$/;

/** Lower case, without the trailing full stop and outer blanks. */
export const plain = (text) => String(text).trim().toLowerCase().replace(/\.$/, '');

/** The 16 kHz mono 16-bit PCM of a WAV file, after its 44-byte header. */
async function pcmOf(file) {
  return (await readFile(file)).subarray(44);
}

/** Seconds of audio in a 16 kHz mono 16-bit WAV file. */
export async function wavSeconds(file) {
  return (await pcmOf(file)).length / 32000;
}

/**
 * The companion server's own recognition of a WAV file: a session on its
 * /ws/transcribe socket with clean-up off, the audio sent in 100 ms frames.
 */
export async function serverHears(port, file) {
  const pcm = await pcmOf(file);
  const socket = new WebSocket(`ws://127.0.0.1:${port}/ws/transcribe`);
  try {
    return await new Promise((resolve, reject) => {
      socket.on('error', reject);
      socket.on('close', () => reject(new Error('the companion server closed the socket before its final result')));
      socket.on('message', (data, binary) => {
        if (binary) return;
        const message = JSON.parse(String(data));
        if (message.type === 'final') resolve(message.asr_text ?? '');
        if (message.type === 'error') reject(new Error(`companion server: ${message.message}`));
      });
      socket.on('open', () => {
        socket.send(JSON.stringify({ cmd: 'start', language: 'auto', disable_ai: true }));
        for (let at = 0; at < pcm.length; at += 3200) socket.send(pcm.subarray(at, at + 3200));
        socket.send(JSON.stringify({ cmd: 'stop', disable_ai: true }));
      });
    });
  } finally {
    socket.close();
  }
}

/** The program's local engine on a WAV file, through the bridge of `page` as a dictation sends it. */
export async function localHears(page, modelId, file) {
  const r = await localTranscribeRaw(page, await pcmOf(file), { modelId, language: 'auto', accelerator: 'auto', gpuDevice: '' });
  if (!r.ok) throw new Error(`local_transcribe_raw: ${r.error}`);
  return r.value.text;
}

/**
 * Checks a dictation's paste against its archived recording: `recording`
 * is the WAV the program kept, `spoken` the seconds of speech played,
 * `recognise(file)` the recogniser the dictation went through. The paste
 * must be what that recogniser hears in the recording; when the capture
 * holds the whole speech, it must also be the test sentence as heard live.
 * A line for the test's output says how much was captured.
 */
export async function checkPaste({ pasted, recording, spoken, recognise }) {
  const captured = await wavSeconds(recording);
  const heard = await recognise(recording);
  // The press starts the capture a moment after the speech begins to play,
  // and the padding around the speech is longer than that moment.
  const starved = captured < spoken - 0.25;
  const capture = `captured ${captured.toFixed(2)} s of ${spoken.toFixed(2)} s`;
  const wrong = `pasted "${pasted}", but the recogniser hears "${heard}" in the recording (${capture})`;
  // A hold longer than the speech records the fake microphone's next loop
  // of it too, which the recogniser may hear again.
  if (captured > spoken + 1) assert.ok(plain(heard).includes(plain(pasted)), wrong);
  else assert.equal(plain(pasted), plain(heard), wrong);
  if (starved) {
    console.log(`# starved capture: ${capture}; the paste is what the recogniser hears in it ("${heard}")`);
    return;
  }
  assert.match(plain(pasted), HEARD, `${capture}, yet the words are not the test sentence`);
  console.log(`# ${capture}: "${pasted}"`);
}

/** The newest history record holding `pasted`, once its recording is archived. */
export function recordOf(page, pasted) {
  return until(async () => {
    const [record] = await callOk(page, 'history_list', { query: {} });
    const holds = record && [record.llmText, record.asrText].some((text) => plain(text ?? '') === plain(pasted));
    return holds && record.audioFilePath && record;
  }, `the run that pasted "${pasted}" in history with its recording`, 30_000);
}

/**
 * `checkPaste` for a dictation session with the companion server
 * (startDictationSession): the recording of its newest history record,
 * recognised again by the same server.
 */
export async function checkServerPaste(session, pasted) {
  const record = await recordOf(session.main, pasted);
  await checkPaste({
    pasted,
    recording: record.audioFilePath,
    spoken: session.wav.seconds,
    recognise: (file) => serverHears(session.server.port, file),
  });
}
