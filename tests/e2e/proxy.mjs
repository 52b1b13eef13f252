// Debian's nginx on a loopback port as a reverse proxy before `port`: with
// `upgrade` false it passes plain requests and not the WebSocket upgrade (a
// `proxy_pass` without the Upgrade headers, as many setups have it); with
// `upgrade` true it passes both. One process, stopped by its pid.

import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './harness.mjs';

const NGINX = '/usr/sbin/nginx';

/** Resolves once `port` accepts a connection; the refusals before are nginx still starting. */
async function accepting(port, exited) {
  for (let delay = 5; ; delay = Math.min(delay * 2, 200)) {
    const accepted = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => (socket.destroy(), resolve(true)));
      socket.once('error', () => resolve(false));
    });
    if (accepted) return;
    if (exited.value !== undefined) throw new Error(`nginx exited (${exited.value})`);
    await new Promise((resolve) => setTimeout(resolve, delay));
  }
}

export async function startProxy(port, { upgrade }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'vokra-e2e-proxy-'));
  const listen = await freePort();
  const passUpgrade = upgrade
    ? 'proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection $connection_upgrade;'
    : '';
  // As root in a user namespace nginx would give its temporary folders to
  // nobody, whom the namespace does not map; without root the line is ignored.
  await writeFile(path.join(dir, 'nginx.conf'), `user root root;
daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}; proxy_temp_path ${dir}; fastcgi_temp_path ${dir}; uwsgi_temp_path ${dir}; scgi_temp_path ${dir};
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:${listen};
    location / { proxy_pass http://127.0.0.1:${port}; ${passUpgrade} }
  }
}
`);
  const child = spawn(NGINX, ['-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf'), '-p', dir], { stdio: 'ignore' });
  const exited = { value: undefined };
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve((exited.value = code ?? signal))));
  try {
    await accepting(listen, exited);
  } catch (error) {
    child.kill('SIGKILL');
    await ended;
    await rm(dir, { recursive: true, force: true });
    throw error;
  }
  return {
    url: `http://127.0.0.1:${listen}`,
    async stop() {
      if (exited.value === undefined) {
        child.kill('SIGTERM');
        await ended;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}
