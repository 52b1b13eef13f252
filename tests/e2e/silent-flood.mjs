// A process that opens WebSockets to the companion server and never says a
// word on them: `node silent-flood.mjs <port> <count>`. It keeps them open
// until its stdin closes, and reports on stdout, one line each:
//   "settled <upgraded> <closed>" once every socket has upgraded or closed,
//   "closed" each time the server ends one of its sockets,
//   "failed <code>" when it cannot open a socket itself (out of files, say).
// A flood spread over several such processes stays inside a login's
// open-file limit that holds the test's own process as well.

import net from 'node:net';

const [port, count] = process.argv.slice(2).map(Number);
const upgrade =
  `GET /ws/transcribe HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';
const sockets = [];
let upgraded = 0;
let closed = 0;

function open() {
  return new Promise((resolve) => {
    let head = '';
    let up = false;
    let failed = false;
    const socket = net.connect(port, '127.0.0.1', () => socket.write(upgrade));
    sockets.push(socket);
    socket.on('data', (data) => {
      if (up) return;
      head += data.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      up = true;
      upgraded += 1;
      resolve();
    });
    socket.on('error', (error) => {
      if (up || error.code === 'ECONNRESET' || error.code === 'EPIPE') return;
      failed = true;
      process.stdout.write(`failed ${error.code}\n`);
    });
    socket.on('close', () => {
      closed += 1;
      if (!failed) process.stdout.write('closed\n');
      resolve();
    });
  });
}

for (let at = 0; at < count; at += 100) {
  await Promise.all(Array.from({ length: Math.min(100, count - at) }, open));
}
process.stdout.write(`settled ${upgraded} ${closed}\n`);
process.stdin.on('end', () => {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
process.stdin.resume();
