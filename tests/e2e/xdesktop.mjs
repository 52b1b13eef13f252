// A real X desktop for one test file: Xvfb on a display number it picks
// itself (other tests may hold others) with openbox managing its windows,
// plus the X tools the tests drive it with. Everything stops with `stop`.

import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { CHROMIUM, chromium, until } from './harness.mjs';

const run = promisify(execFile);
const XTEST_KEYS = path.join(import.meta.dirname, 'xtest_keys.py');

export async function startXDesktop() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended before giving its display')));
  });
  // A runtime folder of its own: the accessibility bus's socket is named by
  // the display number alone, and a launcher of an earlier desktop on the
  // same number, ending late, would take away this one's.
  const runtime = await mkdtemp(path.join(os.tmpdir(), 'vokra-xdesktop-'));
  const env = { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: runtime };
  // The tools and applications started here would otherwise start a
  // session bus of their own through dbus-launch, which outlives them.
  if (!env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = 'disabled:';
  const children = [xvfb];
  const closers = [];
  const desktop = {
    display,
    env,
    /** Runs an X tool on this display and answers its output. */
    async x(tool, args) {
      // A search walks every window; one that goes away during the walk (a
      // probe, a menu, a browser's helper window) fails it with BadWindow.
      const walks = tool === 'xdotool' && args[0] === 'search';
      for (let attempt = 1; ; attempt += 1) {
        try {
          const { stdout } = await run(tool, args, { env, timeout: 10_000 });
          return stdout.trim();
        } catch (error) {
          if (!walks || attempt >= 5 || !/BadWindow/.test(String(error.stderr ?? error.message))) throw error;
        }
      }
    },
    /** Starts a long-running X program on this display; it is stopped with the desktop. */
    launch(program, args) {
      const child = spawn(program, args, { env, stdio: 'ignore' });
      children.push(child);
      return child;
    },
    /**
     * Presses and releases keys by key code through XTest, as the keyboard
     * does: `keys('108:down', '108:up')`.
     */
    async keys(...steps) {
      await desktop.x('/usr/bin/python3', [XTEST_KEYS, ...steps]);
    },
    async activeWindow() {
      return desktop.x('xdotool', ['getactivewindow']).catch(() => '');
    },
    /**
     * A real application to type into: windowed Chromium showing a focused
     * textarea (`#t`), empty, once its window is in front and takes keys.
     * Closed with the desktop.
     */
    async openTextarea() {
      const profile = await mkdtemp(path.join(os.tmpdir(), 'vokra-x11-target-'));
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: false,
        env,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--class=VokraTarget'],
      });
      closers.push(async () => {
        await context.close().catch(() => undefined);
        await rm(profile, { recursive: true, force: true });
      });
      const page = context.pages()[0] ?? (await context.newPage());
      await page.setContent('<textarea id="t" style="width:600px;height:200px"></textarea>');
      await page.focus('#t');
      await page.bringToFront();
      const window = await until(async () => {
        const id = await desktop.activeWindow();
        const cls = id ? await desktop.x('xprop', ['-id', id, 'WM_CLASS']).catch(() => '') : '';
        return /VokraTarget/i.test(cls) && id;
      }, 'the textarea window in front', 10_000);
      // A window can be in front before it has the keyboard, and a key sent
      // then is lost: a dot is typed until one arrives, then a bar, which
      // comes after every dot that is still on its way.
      await until(async () => {
        await desktop.x('xdotool', ['type', '.']);
        return until(async () => (await page.inputValue('#t')).includes('.'), 'a typed key', 3_000).catch(() => false);
      }, 'a key typed into the textarea', 60_000);
      await desktop.x('xdotool', ['type', '|']);
      await until(async () => (await page.inputValue('#t')).endsWith('|'), 'the typed keys', 10_000);
      await page.fill('#t', '');
      return { page, window };
    },
    async stop() {
      for (const close of closers.splice(0)) await close();
      for (const child of children.reverse()) await stopChild(child, 'SIGTERM');
      await rm(runtime, { recursive: true, force: true });
    },
  };
  try {
    // Seldom, on a busy machine, openbox stops in its start and never manages
    // a window: that one is replaced.
    for (let attempt = 1; ; attempt++) {
      const wm = desktop.launch('openbox', []);
      try {
        await managesWindows(desktop);
        break;
      } catch (error) {
        if (attempt === 3) throw error;
        await stopChild(wm, 'SIGKILL');
      }
    }
  } catch (error) {
    // A desktop that never got ready must not outlive the test that wanted it.
    await desktop.stop();
    throw error;
  }
  return desktop;
}

// openbox publishes its check window before it manages windows; it is
// ready once it has mapped one.
async function managesWindows(desktop) {
  await until(async () => (await desktop.x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).catch(() => '')).includes('window id'),
    'openbox', 30_000);
  const probe = desktop.launch('xmessage', ['-name', 'vokraprobe', 'ready']);
  try {
    await until(async () => (await desktop.x('xdotool', ['search', '--onlyvisible', '--classname', 'vokraprobe']).catch(() => '')) !== '',
      'openbox to map a window', 30_000);
  } finally {
    await stopChild(probe, 'SIGTERM');
  }
}

/** Ends a child, killing it outright when a polite signal is not enough. */
async function stopChild(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, 10_000, 'late')));
  if ((await Promise.race([gone, late])) === 'late') {
    child.kill('SIGKILL');
    await gone;
  }
  clearTimeout(timer);
}

/**
 * A session bus and an accessibility bus for the desktop's applications, as
 * a desktop session starts them; `desktop.env` then leads its applications
 * to them. Answers the session bus's address; both stop with `stop`.
 */
export async function startAccessibility(desktop) {
  const { bus, address } = await startSessionBus();
  desktop.env.DBUS_SESSION_BUS_ADDRESS = address;
  delete desktop.env.NO_AT_BRIDGE;
  desktop.launch('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately']);
  await until(async () => (await desktop.x('xprop', ['-root', 'AT_SPI_BUS']).catch(() => '')).includes('unix:'),
    'the accessibility bus', 10_000);
  return { address, stop: () => bus.kill('SIGTERM') };
}

/** A session bus of its own; its address once it listens. */
export async function startSessionBus() {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    bus.once('exit', () => reject(new Error('dbus-daemon ended before giving its address')));
  });
  return { bus, address };
}
