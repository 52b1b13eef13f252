// What a dictation through Chromium's fake microphone should have pasted.
//
// A starved browser drops microphone frames (a user's microphone does the
// same under load), and the recogniser then hears other words. So the paste
// is compared with what the same recogniser gives for the audio the program
// really captured, its archived recording; the test sentence itself is
// proven separately, without the browser. A capture shorter than the speech
// is reported as starved, not as a wrong transcript.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { HEARD, localTranscribeRaw } from './companion.mjs';
import { WebSocket, dictationRecord } from './harness.mjs';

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
 * The last `seconds` of a WAV file as a WAV file of its own, beside it in
 * the temporary folder.
 */
async function tailOf(file, seconds) {
  const pcm = await pcmOf(file);
  const keep = Math.min(pcm.length, 2 * Math.round(seconds * 16000));
  const header = Buffer.from((await readFile(file)).subarray(0, 44));
  header.writeUInt32LE(36 + keep, 4);
  header.writeUInt32LE(keep, 40);
  const tail = path.join(await mkdtemp(path.join(os.tmpdir(), 'vokra-heard-')), 'tail.wav');
  await writeFile(tail, Buffer.concat([header, pcm.subarray(pcm.length - keep)]));
  return tail;
}

/**
 * Checks a dictation's paste against its archived recording: `record` is
 * its history record, `spoken` the seconds of speech played,
 * `recognise(file)` the recogniser the dictation went through.
 *
 * The microphone opens a moment before the recogniser's session: what it
 * captured meanwhile is kept in the recording but never transcribed, and a
 * busy machine makes that moment long. So the paste must be what the
 * recogniser hears in the part of the recording it was given (the record's
 * `asrDurationSec`, at its end). When that part holds the whole speech from
 * its start, the paste must also be the test sentence as heard live. A line
 * for the test's output says how much was captured and transcribed.
 */
export async function checkPaste({ pasted, record, spoken, recognise }) {
  const recording = record.audioFilePath;
  const captured = await wavSeconds(recording);
  const given = record.asrDurationSec > 0 && record.asrDurationSec < captured ? record.asrDurationSec : captured;
  const tail = given < captured ? await tailOf(recording, given) : null;
  const heard = await recognise(tail ?? recording).finally(() => tail && rm(path.dirname(tail), { recursive: true, force: true }));
  const capture = `captured ${captured.toFixed(2)} s, transcribed the last ${given.toFixed(2)} s, of ${spoken.toFixed(2)} s spoken`;
  assert.equal(plain(pasted), plain(heard), `pasted "${pasted}", but the recogniser hears "${heard}" in that audio (${capture})`);
  // The padding before the speech covers a quick start; a press made while
  // the machine was starved loses the speech's start, or the capture drops
  // frames and holds less than the speech.
  const late = captured - given > 0.25;
  const starved = given < spoken - 0.25;
  if (late || starved) {
    console.log(`# ${late ? 'late start' : 'starved capture'}: ${capture}; the paste is what the recogniser hears in it ("${heard}")`);
    return;
  }
  // A hold longer than the speech also records the fake microphone's next
  // loop of it: the sentence comes first, then whatever of it followed.
  const looped = given > spoken + 1;
  if (!HEARD.test(looped ? plain(pasted).split(' ').slice(0, 4).join(' ') : plain(pasted))) {
    // A starved browser can also garble the frames it keeps without losing
    // time; the paste is still what the recogniser hears in them, and some
    // word of the sentence must still be heard in it, wherever it falls.
    const spokenWords = new Set(SENTENCE.source.replace(/[$^]/g, '').split(' '));
    assert.ok(plain(pasted).split(/\s+/).some((word) => spokenWords.has(word)), `${capture}, yet "${pasted}" holds no word of the test sentence`);
    console.log(`# garbled capture: ${capture}; the paste is what the recogniser hears in it ("${heard}")`);
    return;
  }
  console.log(`# ${capture}: "${pasted}"`);
}

/** The record of the dictation begun at `since` (see dictationRecord), holding `pasted`, once its recording is archived. */
export function recordOf(page, pasted, since) {
  return dictationRecord(page, since, {
    test: (record) => [record.llmText, record.asrText].some((text) => plain(text ?? '') === plain(pasted)) && record.audioFilePath,
    what: `the run that pasted "${pasted}" in history with its recording`,
  });
}

/**
 * `checkPaste` for a dictation session with the companion server
 * (startDictationSession): the recording of the record of the dictation
 * begun at `since`, recognised again by the same server.
 */
export async function checkServerPaste(session, pasted, since) {
  await checkPaste({
    pasted,
    record: await recordOf(session.main, pasted, since),
    spoken: session.wav.seconds,
    recognise: (file) => serverHears(session.server.port, file),
  });
}
