// Addresses the pages may be pointed at as the companion server's: one
// where nothing listens, and one that answers /healthz as the test says.

import http from 'node:http';
import { WebSocket, closedPort } from './harness.mjs';

/** A loopback address where nothing listens; a port the browser allows, unlike 9. */
export async function silentAddress() {
  return `http://127.0.0.1:${await closedPort()}`;
}

/**
 * Accepts the dictation socket at /ws/transcribe on `server` while `open()`
 * says so, answering pings with pongs, as a companion does; any other upgrade
 * is answered with a page. Answers the sockets' server, to close them.
 */
export function serveDictationSockets(server, open = () => true) {
  const wss = new WebSocket.Server({ noServer: true });
  wss.on('connection', (socket) => {
    socket.on('message', (data, binary) => {
      if (!binary && JSON.parse(data.toString()).cmd === 'ping') socket.send(JSON.stringify({ type: 'pong' }));
    });
  });
  server.on('upgrade', (req, socket, head) => {
    if (open() && req.url === '/ws/transcribe') return wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
    socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n');
  });
  return wss;
}

/**
 * /healthz answers `state.answer` [content type, body, status (200), 'no-cors' to send no CORS headers]; the socket at
 * /ws/transcribe is served only while `state.sockets`, saying it is ready
 * with the flags of the health answer and answering pings with pongs. `freeze()` stops every answer, the close of an open socket too.
 */
export async function startAddress() {
  const state = { answer: ['text/html', '<!doctype html><title>Router</title><p>Welcome</p>'], sockets: false, frozen: false };
  const wss = new WebSocket.Server({ noServer: true });
  wss.on('connection', (socket) => {
    let flags = {};
    try {
      flags = JSON.parse(state.answer[1]);
    } catch {
      // no flags to repeat
    }
    socket.send(JSON.stringify({ type: 'ready', connection_id: 'fake', asr: flags.asr, llm: flags.llm }));
    socket.on('message', (data, binary) => {
      if (!binary && JSON.parse(data.toString()).cmd === 'ping' && !state.frozen) socket.send(JSON.stringify({ type: 'pong' }));
    });
  });
  const page = (res) => {
    const cors = state.answer[3] === 'no-cors' ? {} : { 'access-control-allow-origin': '*' };
    res.writeHead(state.answer[2] ?? 200, { 'content-type': state.answer[0], ...cors });
    res.end(state.answer[1]);
  };
  const server = http.createServer((req, res) => {
    if (!state.frozen) page(res);
  });
  server.on('upgrade', (req, socket, head) => {
    if (state.frozen) return;
    if (state.sockets && req.url === '/ws/transcribe') return wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
    // Any other web server answers the upgrade with its page.
    socket.end(`HTTP/1.1 ${state.answer[2] ?? 200} Answer\r\ncontent-type: ${state.answer[0]}\r\ncontent-length: ${Buffer.byteLength(state.answer[1])}\r\n\r\n${state.answer[1]}`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}`,
    freeze() {
      state.frozen = true;
      // Nothing more is read: not a ping, not a close.
      for (const client of wss.clients) client._socket.pause();
    },
    close: () =>
      new Promise((resolve) => {
        for (const client of wss.clients) client.terminate();
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
