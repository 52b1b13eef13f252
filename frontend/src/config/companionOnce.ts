// One recognition of a finished recording over a socket of its own to the
// companion server, apart from the recorder's connection: start, the PCM in
// binary frames, stop, then the first "final" (or "done", or "error") ends it.

import { TextError } from '../errors/textError';

/** Dictionary keys of the run's own failures; a server's own message is shown as it came. */
export interface OnceTexts {
  timeout: string;
  serverError: string;
  socketError: string;
}

export interface OnceOptions {
  url: string;
  start: Record<string, unknown>;
  pcm: Uint8Array;
  frameBytes: number;
  timeoutMs: number;
  texts: OnceTexts;
  /** A "done" before any "final" counts as an empty result. */
  doneEndsRun?: boolean;
  /** A close before the end fails at once; otherwise the time limit decides. */
  failOnClose?: boolean;
  socketFactory?: (url: string) => WebSocket;
}

export type FinalMessage = Record<string, unknown>;

export function companionOnce(options: OnceOptions): Promise<FinalMessage> {
  const { pcm, frameBytes, texts } = options;
  return new Promise<FinalMessage>((resolve, reject) => {
    let settled = false;
    let socket: WebSocket;
    try {
      socket = options.socketFactory ? options.socketFactory(options.url) : new WebSocket(options.url);
    } catch (error) {
      reject(error);
      return;
    }
    socket.binaryType = 'arraybuffer';
    const finish = (ok: boolean, value: FinalMessage | Error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try {
        socket.close();
      } catch {
        // already closed
      }
      if (ok) resolve(value as FinalMessage);
      else reject(value as Error);
    };
    const timer = setTimeout(() => finish(false, new TextError(texts.timeout)), options.timeoutMs);
    socket.onopen = () => {
      socket.send(JSON.stringify(options.start));
      for (let at = 0; at < pcm.length; at += frameBytes) socket.send(pcm.slice(at, Math.min(pcm.length, at + frameBytes)));
      socket.send(JSON.stringify({ cmd: 'stop' }));
    };
    socket.onmessage = (event: MessageEvent) => {
      if (typeof event.data !== 'string') return;
      let message: FinalMessage;
      try {
        message = JSON.parse(event.data) as FinalMessage;
      } catch {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if (message.type === 'final') finish(true, message);
      else if (message.type === 'done' && options.doneEndsRun) finish(true, {});
      else if (message.type === 'error')
        finish(false, typeof message.message === 'string' && message.message !== '' ? new Error(message.message) : new TextError(texts.serverError));
    };
    socket.onerror = () => finish(false, new TextError(texts.socketError));
    socket.onclose = (event: CloseEvent) => {
      if (options.failOnClose) finish(false, new TextError('failure.socketClosed', { code: event.code }));
    };
  });
}

/** The PCM after a WAV file's 44-byte header. */
export const wavPcm = (wav: Uint8Array) => wav.subarray(Math.min(44, wav.length));

export const pcmSeconds = (pcm: Uint8Array) => pcm.length / 2 / 16000;
