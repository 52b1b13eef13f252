// Apache's mod_dav on 127.0.0.1 for the end-to-end tests: TLS with a
// certificate of a CA made here with openssl, Basic authentication from an
// htpasswd file, started from the project's configuration and stopped by
// the test.

import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { ROOT } from './harness.mjs';

const CONF = path.join(ROOT, 'tests', 'webdav', 'apache-webdav.conf.in');

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const listening = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => (c.destroy(), resolve(true)));
    c.once('error', () => resolve(false));
  });

function makeCa(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=Vokra Test CA', '-days', '1',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '1', '-extfile', 'ext.cnf');
  chmodSync(path.join(dir, 'server.key'), 0o644);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

export async function startApacheDav({ user, password }) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'vokra-dav-'));
  chmodSync(root, 0o755);
  for (const d of ['run', 'lock', 'dav', 'tls']) mkdirSync(path.join(root, d), { recursive: true });
  const tls = makeCa(path.join(root, 'tls'));
  const port = await freePort();
  const asRoot = process.getuid?.() === 0;
  const conf = readFileSync(CONF, 'utf8')
    .replaceAll('@ROOT@', root)
    .replaceAll('@PORT@', String(port))
    .replaceAll('@MODULES@', '/usr/lib/apache2/modules')
    .replaceAll('@CERT@', tls.cert)
    .replaceAll('@KEY@', tls.key)
    .replaceAll('@USER@', asRoot ? 'User www-data\nGroup www-data' : '');
  writeFileSync(path.join(root, 'httpd.conf'), conf);
  execFileSync('htpasswd', ['-cbB', path.join(root, 'htpasswd'), user, password], { stdio: 'pipe' });
  if (asRoot) execFileSync('chown', ['-R', 'www-data:www-data', path.join(root, 'dav'), path.join(root, 'lock')]);
  const child = spawn('apache2', ['-f', path.join(root, 'httpd.conf'), '-DFOREGROUND'], { stdio: 'ignore' });
  const until = Date.now() + 20000;
  while (!(await listening(port))) {
    if (Date.now() > until || child.exitCode !== null) throw new Error(`apache2 did not start: ${readFileSync(path.join(root, 'error.log'), 'utf8')}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url: `https://127.0.0.1:${port}`,
    folder: path.join(root, 'dav'),
    ca: tls.ca,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}
