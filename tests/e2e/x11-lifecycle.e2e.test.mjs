// The program as the run script starts it on a real X11 desktop (Xvfb with
// openbox): the X11 backend, the main window in Chromium and the small
// windows in WebKitGTK. Every way out ends with status 0, and a browser
// killed under the main window is replaced while a press made meanwhile
// shows the overlay's card. On a desktop without a session bus it leaves
// no bus or accessibility service of its own behind.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { ROOT, VOKRA_BIN, exitWithin, logText, startVokra, until } from './harness.mjs';
import { startSessionBus, startXDesktop } from './xdesktop.mjs';

const BUILD = path.resolve(path.dirname(VOKRA_BIN), '..', '..');
const countOf = (text, pattern) => (text.match(pattern) ?? []).length;

// A port nobody listens on now, so two runs ask for the same one.
const freePort = () => new Promise((resolve, reject) => {
  const server = net.createServer();
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

// Runs the script to its end; its status and everything it printed.
function runScript(args, env) {
  const child = spawn(path.join(ROOT, 'scripts', 'run'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, output: () => output })));
}

describe('the run script on an X11 desktop', () => {
  let desktop;
  let home;

  before(async () => {
    desktop = await startXDesktop();
    home = await mkdtemp(path.join(os.tmpdir(), 'vokra-run-'));
  });
  after(async () => {
    await desktop?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  it('runs the real desktop, hands a second run over to it, and ends with status 0 on Ctrl+C', async () => {
    const env = {
      ...process.env,
      DISPLAY: desktop.display,
      BUILD,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      TMPDIR: path.join(home, 'tmp'),
      // A fixed port: a second run that started its own server would find it taken.
      VOKRA_SERVER_LISTEN: `127.0.0.1:${await freePort()}`,
    };
    delete env.VOKRA_WEBVIEW;
    delete env.VOKRA_SMALL_WINDOWS;
    for (const dir of ['data', 'config', 'cache', 'run', 'tmp']) await mkdir(path.join(home, dir), { recursive: true, mode: 0o700 });
    // Its own process group, as a terminal's foreground job: Ctrl+C reaches every process in it.
    const script = spawn(path.join(ROOT, 'scripts', 'run'), ['--port=0'], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    script.stdout.on('data', (chunk) => (output += chunk));
    script.stderr.on('data', (chunk) => (output += chunk));
    const exited = new Promise((resolve) => script.once('exit', (code, signal) => resolve({ code, signal })));
    const log = () => readFile(path.join(home, 'data', 'com.vokra.app', 'logs', 'vokra.log'), 'utf8').catch(() => '');
    try {
      await until(async () => /\[shell\] bridge: window main connected/.test(await log()), 'the main page in Chromium', 60_000).catch(
        async (error) => {
          throw new Error(`${error.message}\noutput:\n${output.slice(-2000)}\nlog:\n${(await log()).slice(-3000)}`);
        });
      const text = await log();
      assert.match(text, /Desktop platform: x11/);
      assert.match(text, /\[x11\] desktop on X display :\d+/);
      assert.match(text, /\[chromium\] started /);
      assert.match(text, /\[webkit\] the overlay and the update notification are shown with WebKitGTK/);
      assert.doesNotMatch(output, /Open the main page in a browser/);
      // The pages' token is for the windows the program opens, not for the terminal.
      assert.doesNotMatch(output, /token=/);

      // A second make run while this one runs hands over to it and says so.
      const second = await runScript(['--port=0'], env);
      assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.output());
      assert.match(second.output(), /run: Vokra is already running; asking it to show its window/);
      assert.doesNotMatch(second.output(), /Address already in use/);
      await until(async () => /Another instance is running; passed the command line to it/.test(await log()),
        'the second start handed over', 20_000);
      assert.equal(script.exitCode, null, 'the first run goes on');
    } finally {
      process.kill(-script.pid, 'SIGINT');
    }
    assert.deepEqual(await exited, { code: 0, signal: null }, output.slice(-2000));
  });
});

describe('the program on an X11 desktop with its own windows', () => {
  let desktop;
  let app;

  before(async () => {
    desktop = await startXDesktop();
    app = await startVokra([], { DISPLAY: desktop.display, VOKRA_WEBVIEW: 'chromium' });
    await until(async () => /\[shell\] bridge: window main connected/.test(await logText(app)), 'the main page in Chromium', 60_000);
  });
  after(async () => {
    await app?.stop();
    await desktop?.stop();
  });

  it('replaces a killed browser, and a press meanwhile shows the overlay card', async () => {
    const started = /\[chromium\] started \S+ \(pid (\d+)\)/g;
    const before = await logText(app);
    const pids = [...before.matchAll(started)].map((m) => Number(m[1]));
    const connections = countOf(before, /\[shell\] bridge: window main connected/g);
    process.kill(pids.at(-1), 'SIGKILL');

    // Pressed until the press finds the page away (the socket may close a moment after the kill).
    await until(async () => {
      await desktop.x('xdotool', ['key', 'Control_R']);
      return /press while the main page is away/.test(await logText(app));
    }, 'a press while the page is away', 20_000);
    await until(async () => /\[overlay-health\] present show_id=\d+ state=failure/.test(await logText(app)),
      'the failure card shown', 10_000);

    await until(async () => {
      const text = await logText(app);
      const now = [...text.matchAll(started)].map((m) => Number(m[1]));
      return now.length > pids.length && countOf(text, /\[shell\] bridge: window main connected/g) > connections;
    }, 'a new browser with a connected page', 60_000);
    const text = await logText(app);
    // On a busy machine the window's end may be seen before the browser's:
    // its reopening then stops because the browser is going, which is no
    // giving up. Any other reason is.
    assert.doesNotMatch(text, /could not be opened again: (?!the browser is going\n)/);
    // The dead browser was reaped, not left a zombie.
    await until(async () => !(await readFile(`/proc/${pids.at(-1)}/stat`, 'utf8').catch(() => '')), 'the old browser reaped');
  });

  it('ends with status 0 on SIGTERM', async () => {
    await until(async () => /\[webkit\] the overlay and the update notification are shown with WebKitGTK/.test(await logText(app)),
      'the small windows');
    app.child.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.output().slice(-2000));
  });
});

describe('the program on an X11 desktop whose browser cannot start', () => {
  let desktop;
  let app;

  before(async () => {
    desktop = await startXDesktop();
    app = await startVokra([], { DISPLAY: desktop.display, VOKRA_WEBVIEW: 'chromium', VOKRA_CHROMIUM: '/nonexistent/chromium' });
  });
  after(async () => {
    await app?.stop();
    await desktop?.stop();
  });

  it('says so in a dialog on the desktop, and a press shows a card that tells what to do', async () => {
    await until(async () => /\[webkit\] the overlay and the update notification are shown with WebKitGTK/.test(await logText(app)),
      'the small windows', 30_000);
    await until(async () => {
      await desktop.x('xdotool', ['key', 'Control_R']);
      return /press while the main page is away; showing the failure card \(the main window will not open again by itself\)/
        .test(await logText(app));
    }, 'a press that tells the truth', 20_000);
    await until(async () => /\[overlay-health\] present show_id=\d+ state=failure/.test(await logText(app)), 'the failure card shown', 10_000);
    assert.doesNotMatch(await logText(app), /main window is opening again/);

    // The restart request of the main window's care, as a window of its own.
    const dialog = await until(async () => {
      const ids = (await desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Vokra$']).catch(() => '')).split('\n').filter(Boolean);
      for (const id of ids) {
        if (/_NET_WM_WINDOW_TYPE_DIALOG/.test(await desktop.x('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']).catch(() => ''))) return id;
      }
      return false;
    }, 'the dialog on the desktop', 40_000).catch(async (error) => {
      throw new Error(`${error.message}\n${(await logText(app)).slice(-2000)}`);
    });
    assert.ok(dialog);
    assert.match(await logText(app), /\[shell\] message box: Vokra: Vokra's main window failed to start/);
    assert.doesNotMatch(app.output(), /GLib-CRITICAL|Gtk-CRITICAL/);
  });
});

describe('the tray on an X11 desktop', () => {
  let desktop;
  let bus;
  let app;

  before(async () => {
    desktop = await startXDesktop();
    const session = await startSessionBus();
    bus = session.bus;
    desktop.env.DBUS_SESSION_BUS_ADDRESS = session.address;
    app = await startVokra([], { DISPLAY: desktop.display, DBUS_SESSION_BUS_ADDRESS: session.address, VOKRA_WEBVIEW: 'chromium' });
    await until(async () => /\[shell\] bridge: window main connected/.test(await logText(app)), 'the main page in Chromium', 60_000);
  });
  after(async () => {
    await app?.stop();
    bus?.kill('SIGTERM');
    await desktop?.stop();
  });

  // The panel's part is played here over the bus: the menu is read, and its
  // Quit clicked, as a StatusNotifierItem host does.
  it('ends with status 0 when Quit is chosen in its menu', async () => {
    const item = (await until(async () => /\[tray\] StatusNotifierItem (\S+) on the session bus/.exec(await logText(app)),
      'the tray item on the bus'))[1];
    const menu = ([method, ...args]) => ['call', '--session', '--dest', item, '--object-path', '/MenuBar', '--method', method, '--', ...args];
    const layout = await desktop.x('gdbus', menu(['com.canonical.dbusmenu.GetLayout', '0', '-1', '[]']));
    const quit = /\((\d+), \{[^}]*'label': <'Quit'>/.exec(layout);
    assert.ok(quit, `no Quit in the tray's menu: ${layout}`);
    await desktop.x('gdbus', menu(['com.canonical.dbusmenu.Event', quit[1], 'clicked', '<0>', '0']));
    assert.deepEqual(await exitWithin(app, 60_000, 'Quit'), { code: 0, signal: null }, app.output().slice(-2000));
  });
});

// The processes on this machine that a D-Bus session or the accessibility
// services run as, started since `since` (clock ticks after boot) with
// `display` in their environment: what a run on that desktop started.
async function busProcessesOf(display, since) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = (await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '')).trim();
    const m = /^\d+ \((.*)\) (\S) (.*)$/.exec(stat);
    if (!m || m[2] === 'Z' || !/^(dbus-daemon|dbus-launch|at-spi)/.test(m[1])) continue;
    const startTicks = Number(m[3].split(' ')[18]);
    if (startTicks < since) continue;
    const environ = (await readFile(`/proc/${name}/environ`, 'utf8').catch(() => '')).split('\0');
    if (!environ.includes(`DISPLAY=${display}`)) continue;
    found.push(`${name} ${(await readFile(`/proc/${name}/cmdline`, 'utf8').catch(() => m[1])).replaceAll('\0', ' ')}`);
  }
  return found;
}

describe('the program on an X11 desktop without a session bus', () => {
  let desktop;
  let home;

  before(async () => {
    desktop = await startXDesktop();
    home = await mkdtemp(path.join(os.tmpdir(), 'vokra-no-bus-'));
  });
  after(async () => {
    await desktop?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  it('leaves no D-Bus session or accessibility service running after it quits', async () => {
    // GLib and libdbus start a bus of their own through dbus-launch: without
    // it on the machine, this test could not see one left behind.
    await promisify(execFile)('dbus-launch', ['--version']).catch(() => {
      throw new Error('dbus-launch is missing (package dbus-x11, installed by scripts/bootstrap)');
    });
    const env = {
      ...process.env,
      DISPLAY: desktop.display,
      BUILD,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      TMPDIR: path.join(home, 'tmp'),
      VOKRA_SERVER_LISTEN: `127.0.0.1:${await freePort()}`,
    };
    for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'VOKRA_WEBVIEW', 'VOKRA_SMALL_WINDOWS', 'NO_AT_BRIDGE']) delete env[name];
    for (const dir of ['data', 'config', 'cache', 'run', 'tmp']) await mkdir(path.join(home, dir), { recursive: true, mode: 0o700 });
    const script = spawn(path.join(ROOT, 'scripts', 'run'), ['--port=0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    script.stdout.on('data', (chunk) => (output += chunk));
    script.stderr.on('data', (chunk) => (output += chunk));
    const exited = new Promise((resolve) => script.once('exit', (code, signal) => resolve({ code, signal })));
    const since = Number((await readFile(`/proc/${script.pid}/stat`, 'utf8')).replace(/^.*\) /, '').split(' ')[19]);
    const log = () => readFile(path.join(home, 'data', 'com.vokra.app', 'logs', 'vokra.log'), 'utf8').catch(() => '');
    try {
      // Both web views up, their pages loaded: whatever they start has started.
      await until(async () => /\[shell\] bridge: window main connected/.test(await log()), 'the main page in Chromium', 60_000);
      await until(async () => /\[overlay-health\] page load finished show_id=0/.test(await log()), 'the overlay page in WebKitGTK', 30_000);
      assert.match(await log(), /\[tray\] no session bus \(none on this desktop\)/);
    } finally {
      script.kill('SIGTERM');
    }
    assert.deepEqual(await exited, { code: 0, signal: null }, output.slice(-2000));
    let left = [];
    await until(async () => (left = await busProcessesOf(desktop.display, since)).length === 0,
      'no bus or accessibility process of the run left', 10_000).catch((error) => {
      // Not left for the tests after this one either.
      for (const line of left) {
        try {
          process.kill(Number(line.split(' ')[0]), 'SIGTERM');
        } catch {
          // Gone meanwhile.
        }
      }
      throw new Error(`${error.message}:\n${left.join('\n')}`);
    });
  });
});
