// A real X desktop for one test file: Xvfb on a display number it picks
// itself (other tests may hold others) with openbox managing its windows,
// plus the X tools the tests drive it with. Everything stops with `stop`.

import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { until } from './harness.mjs';

const run = promisify(execFile);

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
  const env = { ...process.env, DISPLAY: display };
  const children = [xvfb];
  const desktop = {
    display,
    env,
    /** Runs an X tool on this display and answers its output. */
    async x(tool, args) {
      const { stdout } = await run(tool, args, { env, timeout: 10_000 });
      return stdout.trim();
    },
    /** Starts a long-running X program on this display; it is stopped with the desktop. */
    launch(program, args) {
      const child = spawn(program, args, { env, stdio: 'ignore' });
      children.push(child);
      return child;
    },
    async activeWindow() {
      return desktop.x('xdotool', ['getactivewindow']).catch(() => '');
    },
    async stop() {
      for (const child of children.reverse()) {
        if (child.exitCode !== null || child.signalCode !== null) continue;
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      }
    },
  };
  try {
    desktop.launch('openbox', []);
    // openbox publishes its check window before it manages windows; it is
    // ready once it has mapped one.
    await until(async () => (await desktop.x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).catch(() => '')).includes('window id'),
      'openbox', 10_000);
    const probe = desktop.launch('xmessage', ['-name', 'vokraprobe', 'ready']);
    await until(async () => (await desktop.x('xdotool', ['search', '--onlyvisible', '--classname', 'vokraprobe']).catch(() => '')) !== '',
      'openbox to map a window', 20_000);
    const gone = new Promise((resolve) => probe.once('exit', resolve));
    probe.kill('SIGTERM');
    await gone;
  } catch (error) {
    // A desktop that never got ready must not outlive the test that wanted it.
    await desktop.stop();
    throw error;
  }
  return desktop;
}
