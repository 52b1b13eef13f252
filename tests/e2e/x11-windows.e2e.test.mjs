// The overlay and the update notification as real WebKitGTK windows on an
// X11 desktop (Xvfb with openbox): kept above, out of the taskbar, 32-bit
// (transparent), never focused, click-through outside the cards, drawn on
// the screen above the focused application's window; and a desktop that
// cannot show them (WebKitGTK not starting, the display closing) leaves the
// program running on. The main window in Chromium on the same desktop:
// without the window manager's frame, inside the work area, back where the
// user left it after a restart, within the configuration's rules, and
// still shown with its page after the browser's reload keys.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { call, callOk, exitWithin, homeEnv, launchBrowser, logText, openPage, outputDir, ROOT, startVokra, until } from './harness.mjs';
import { startXDesktop } from './xdesktop.mjs';

const run = promisify(execFile);
const OUTPUT = await outputDir('test-output', 'x11-windows');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Every wait here is for something the test expects the desktop or the
// program to do; a starved machine rebuilding a web process takes its time,
// and the bound only ends a hang.
const SETTLED = 120_000;

// A plain GTK application window: white, focusable, and it says on its
// output where each click it received landed.
const TARGET_APP = `
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
w = Gtk.Window(title='VokraTarget')
w.set_wmclass('vokratarget', 'VokraTarget')
w.set_default_size(1280, 800)
w.move(0, 0)
w.add_events(4 | 256)
def clicked(widget, event):
    print('click', int(event.x_root), int(event.y_root), flush=True)
w.connect('button-press-event', clicked)
label = Gtk.Label(label='the application being dictated into')
w.add(label)
w.show_all()
w.present()
print('ready', flush=True)
Gtk.main()
`;

async function startTarget(desktop, dir) {
  const script = path.join(dir, 'target.py');
  await writeFile(script, TARGET_APP);
  const child = spawn('/usr/bin/python3', [script], { env: desktop.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const clicks = [];
  let text = '';
  child.stdout.on('data', (chunk) => {
    text += chunk;
    for (const line of text.split('\n').slice(0, -1)) {
      const m = /^click (\d+) (\d+)$/.exec(line);
      if (m) clicks.push([Number(m[1]), Number(m[2])]);
    }
    text = text.slice(text.lastIndexOf('\n') + 1);
  });
  const id = await until(async () => (await desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^VokraTarget$']).catch(() => '')).split('\n')[0] || false,
    'the target window', SETTLED);
  await desktop.x('xdotool', ['windowactivate', '--sync', id]).catch(() => undefined);
  await until(async () => (await desktop.activeWindow()) === id, 'the target window focused', SETTLED);
  return { child, id, clicks, stop: () => child.kill('SIGTERM') };
}

// A small window stays mapped while hidden, with nothing of it on the
// screen: whether it shows is told by the screen itself.
const windowOf = (desktop, title) =>
  desktop.x('xdotool', ['search', '--name', `^${title}$`]).then((out) => out.split('\n')[0] || '', () => '');

async function geometry(desktop, id) {
  const info = await desktop.x('xwininfo', ['-id', id]);
  const num = (key) => Number(new RegExp(`${key}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height'), depth: num('Depth') };
}

// How many pixels of `rect` differ between two screenshots of the root window.
async function differingPixels(a, b, rect = { x: 0, y: 0, width: 1280, height: 800 }) {
  const crop = `${rect.width}x${rect.height}+${rect.x}+${rect.y}`;
  const result = await run('compare', ['-metric', 'AE', `${a}[${crop}]`, `${b}[${crop}]`, 'null:']).catch((e) => e);
  return Number(String(result.stderr).trim().split(/\s/)[0]);
}

// Waits until the screen in `rect` looks as in `reference` (hidden) or
// differs from it in more than `share` of its pixels (shown).
async function screenUntil(desktop, reference, rect, shown, share, what) {
  let last = -1;
  await until(async () => {
    last = await differingPixels(reference, await screenshot(desktop, 'poll.png'), rect);
    return shown ? last > rect.width * rect.height * share : last === 0;
  }, what, SETTLED).catch((error) => {
    throw new Error(`${error.message}: ${last} of ${rect.width * rect.height} pixels differ`);
  });
}

async function screenshot(desktop, name) {
  const file = path.join(OUTPUT, name);
  await desktop.x('import', ['-window', 'root', file]);
  return file;
}

// The real window's properties as the desktop sees them.
async function assertSmallWindow(desktop, id, focused) {
  const state = await desktop.x('xprop', ['-id', id, '_NET_WM_STATE']);
  assert.match(state, /_NET_WM_STATE_ABOVE/, state);
  assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/, state);
  assert.match(state, /_NET_WM_STATE_SKIP_PAGER/, state);
  assert.match(await desktop.x('xprop', ['-id', id, 'WM_HINTS']), /accepts input or input focus: False/);
  assert.equal((await geometry(desktop, id)).depth, 32, 'an ARGB visual');
  assert.equal(await desktop.activeWindow(), focused, 'the focus stays with the application');
}

describe('the small windows on an X11 desktop', () => {
  let desktop;
  let app;
  let browser;
  let main;
  let target;
  let bare;

  before(async () => {
    await mkdir(OUTPUT, { recursive: true });
    desktop = await startXDesktop();
    target = await startTarget(desktop, OUTPUT);
    await sleep(500);
    bare = await screenshot(desktop, 'bare-desktop.png');
    app = await startVokra([], { DISPLAY: desktop.display });
    browser = await launchBrowser();
    main = await openPage(browser, app.windows.get('main'));
    await until(async () => /\[webkit\] the overlay and the update notification are shown with WebKitGTK/.test(await logText(app)),
      'the WebKitGTK host', SETTLED);
    // The pre-warmed overlay's page loads in its own web view and reports ready.
    await until(async () => /\[overlay-health\] page load finished show_id=0/.test(await logText(app)), 'the pre-warmed overlay page', SETTLED);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    target?.stop();
    await desktop?.stop();
  });

  const health = (showId) => callOk(main, 'get_overlay_health', { showId });

  it('shows the overlay above the focused application without taking the focus, and clicks fall through', async () => {
    const id = await until(() => windowOf(desktop, 'Vokra Overlay'), 'the pre-warmed overlay window', SETTLED);
    const before = await screenshot(desktop, 'before-overlay.png');
    assert.equal(await differingPixels(bare, before), 0, 'the hidden overlay leaves the screen as it was');
    const showId = await callOk(main, 'present_overlay', { data: { state: 'waiting', elapsedSec: 0, baseWidth: 360 } });
    // Acknowledged by the page in the WebKitGTK window, over the bridge.
    await until(async () => (await health(showId)).acked, 'the render acknowledgement from the real window', SETTLED);
    assert.equal(await windowOf(desktop, 'Vokra Overlay'), id, 'the pre-warmed window is the one shown');
    // The page got its token from the web view, never from a command line.
    const token = new URL(await app.waitForWindow('overlay')).hash.match(/token=(\w+)/)[1];
    for (const pid of await readdir('/proc')) {
      if (!/^\d+$/.test(pid)) continue;
      const cmdline = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
      assert.ok(!cmdline.includes(token), `process ${pid} has the token on its command line`);
    }
    await assertSmallWindow(desktop, id, target.id);
    const rect = await geometry(desktop, id);
    const report = await health(showId);
    assert.deepEqual([rect.x, rect.y, rect.width, rect.height],
      [report.window.position.x, report.window.position.y, report.window.size.width, report.window.size.height],
      'the window stands where its record says');
    assert.ok(rect.y + rect.height <= 800 && rect.x >= 0 && rect.x + rect.width <= 1280, `on the screen: ${JSON.stringify(rect)}`);

    // The page draws into the window: the screen changes there.
    await screenUntil(desktop, before, rect, true, 0.02, 'the overlay drawn on the screen');
    // No compositing manager here: the window is cut to what its page drew,
    // so the application shows around the pill.
    await screenUntil(desktop, bare, { x: rect.x, y: rect.y, width: 24, height: 8 }, false, 0, 'the corner clear');
    await screenshot(desktop, 'overlay-waiting.png');

    // The waiting pill lets clicks through to the application below.
    const clicks = target.clicks.length;
    const cx = rect.x + Math.floor(rect.width / 2);
    const cy = rect.y + Math.floor(rect.height / 2);
    await desktop.x('xdotool', ['mousemove', String(cx), String(cy), 'click', '1']);
    await until(() => target.clicks.length > clicks, 'the click to reach the application under the overlay');
    assert.deepEqual(target.clicks.at(-1), [cx, cy]);
    assert.equal(await desktop.activeWindow(), target.id);

    await callOk(main, 'hide_overlay', {});
    await screenUntil(desktop, before, rect, false, 0, 'the overlay gone from the screen');
  });

  it('takes clicks on a card, and the card text fits it', async () => {
    const showId = await callOk(main, 'present_overlay', {
      data: { state: 'failure', failureTitle: 'Connection lost', failureDetail: 'The server closed the connection.', failureRecovery: 'history', cardToken: 4 },
    });
    await until(async () => (await health(showId)).acked, 'the card acknowledged', SETTLED);
    const id = await windowOf(desktop, 'Vokra Overlay');
    await assertSmallWindow(desktop, id, target.id);
    const rect = await geometry(desktop, id);
    await screenUntil(desktop, bare, rect, true, 0.2, 'the card drawn on the screen');
    await screenUntil(desktop, bare, { x: rect.x, y: rect.y, width: 6, height: 6 }, false, 0, 'the margin clear');
    await screenshot(desktop, 'overlay-card.png');
    assert.doesNotMatch(await logText(app), /\[overlay-scale\] content clipped/, 'the card fits its window');
    const clicks = target.clicks.length;
    // Its middle, on the text, away from the buttons.
    await desktop.x('xdotool', ['mousemove', String(rect.x + Math.floor(rect.width / 2)), String(rect.y + Math.floor(rect.height / 2)), 'click', '1']);
    await sleep(700);
    assert.equal(target.clicks.length, clicks, 'the card took the click');
    assert.equal(await desktop.activeWindow(), target.id, 'a click on the card leaves the focus where it was');
    // The clear margin around the card lets clicks through.
    await desktop.x('xdotool', ['mousemove', String(rect.x + 2), String(rect.y + 2), 'click', '1']);
    await until(() => target.clicks.length > clicks, 'the click beside the card to reach the application');
    // Clicks reach the application in order: one on the card would be in by now.
    assert.deepEqual(target.clicks.slice(clicks).filter(([x, y]) => x !== rect.x + 2 || y !== rect.y + 2), []);
    assert.deepEqual(target.clicks.at(-1), [rect.x + 2, rect.y + 2]);
    await callOk(main, 'hide_overlay', {});
    await screenUntil(desktop, bare, rect, false, 0, 'the card gone from the screen');
  });

  it('rebuilds the real window when its page process dies, and the new page acknowledges', async () => {
    // The overlay page's web process, a child of the program.
    const webProcesses = async () => {
      const out = [];
      for (const name of await readdir('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
        const m = /^\d+ \((.*)\) (\S) (\d+)/.exec(stat);
        if (m && m[1].startsWith('WebKitWebProces') && m[2] !== 'Z' && Number(m[3]) === app.child.pid) out.push(Number(name));
      }
      return out;
    };
    const before = await windowOf(desktop, 'Vokra Overlay');
    const pids = await webProcesses();
    assert.equal(pids.length, 1, `one page process: ${pids}`);
    process.kill(pids[0], 'SIGKILL');
    const showId = await callOk(main, 'present_overlay', { data: { state: 'waiting', elapsedSec: 0, baseWidth: 360 } });
    await until(async () => (await health(showId)).recoverySucceeded, 'the recovery acknowledged by the new page', SETTLED);
    const report = await health(showId);
    assert.equal(report.ackGeneration, 1);
    const after = await windowOf(desktop, 'Vokra Overlay');
    assert.ok(after && after !== before, `a new X window: ${before} then ${after}`);
    const rect = await geometry(desktop, after);
    await screenUntil(desktop, bare, rect, true, 0.02, 'the rebuilt overlay drawn on the screen');
    await callOk(main, 'hide_overlay', {});
    await screenUntil(desktop, bare, rect, false, 0, 'the rebuilt overlay gone from the screen');
  });

  it('shows the update notification as a real window the same way', async () => {
    await callOk(main, 'sync_update_notification', {
      snapshot: { revision: 1000, data: { version: '0.3.0', currentVersion: '0.2.5', theme: 'light', locale: 'en', installing: false, installFailed: false } },
    });
    // Its page measures the card, hidden, and asks to be placed and shown.
    const id = await until(() => windowOf(desktop, 'Vokra Update'), 'the notification window', SETTLED);
    await until(async () => /\[shell\] bridge: window update-notification connected/.test(await logText(app)), 'its page', SETTLED);
    let rect;
    await until(async () => {
      rect = await geometry(desktop, id);
      return rect.width === 204;
    }, 'the notification placed', SETTLED);
    assert.ok(rect.y + rect.height <= 800 && rect.x >= 0 && rect.x + rect.width <= 1280, `on the screen: ${JSON.stringify(rect)}`);
    await screenUntil(desktop, bare, rect, true, 0.2, 'the notification drawn on the screen');
    await screenshot(desktop, 'update-notification.png');
    await assertSmallWindow(desktop, id, target.id);
    await callOk(main, 'sync_update_notification', { snapshot: { revision: 1001, data: null } });
    await screenUntil(desktop, bare, rect, false, 0, 'the notification gone from the screen');
  });

  it('is transparent around what the page draws under a compositing manager', async () => {
    const compositor = desktop.launch('xcompmgr', []);
    try {
      // Composited once the manager owns its selection, which GDK reads.
      const composited = "import gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; print(Gdk.Screen.get_default().is_composited())";
      await until(async () => (await desktop.x('/usr/bin/python3', ['-c', composited]).catch(() => '')).trim() === 'True', 'the compositing manager', SETTLED);
      const showId = await callOk(main, 'present_overlay', { data: { state: 'waiting', elapsedSec: 0, baseWidth: 360 } });
      await until(async () => (await health(showId)).acked, 'the acknowledgement', SETTLED);
      const rect = await geometry(desktop, await windowOf(desktop, 'Vokra Overlay'));
      await screenUntil(desktop, bare, rect, true, 0.02, 'the overlay drawn on the screen');
      const shown = await screenshot(desktop, 'overlay-composited.png');
      // The application shows through the corners; the pill does not.
      assert.equal(await differingPixels(bare, shown, { x: rect.x, y: rect.y, width: 24, height: 8 }), 0);
      const pill = { x: rect.x + Math.floor(rect.width / 2) - 10, y: rect.y + Math.floor(rect.height / 2) - 5, width: 20, height: 10 };
      assert.ok(await differingPixels(bare, shown, pill) > 100, 'the pill is drawn');
      await callOk(main, 'hide_overlay', {});
    } finally {
      compositor.kill('SIGTERM');
    }
  });
  it('runs on headless when WebKitGTK cannot open its display', async () => {
    const other = await startVokra([], { DISPLAY: desktop.display, VOKRA_WEBKIT_DISPLAY: ':65000' });
    try {
      const page = await openPage(browser, other.windows.get('main'));
      await until(async () => /\[webkit\] WebKitGTK cannot start: GTK cannot open the X display :65000; the overlay and the update notification go on without windows/.test(await logText(other)),
        'the log line', SETTLED);
      // The overlay is a headless record; a show still works.
      const showId = await callOk(page, 'present_overlay', { data: { state: 'waiting', elapsedSec: 0 } });
      assert.ok(showId >= 1);
      assert.equal((await callOk(page, 'get_overlay_health', { showId })).window.visible, true);
      assert.equal(other.child.exitCode, null);
      await page.close();
    } finally {
      await other.stop();
    }
  });
});

describe('the small windows when the desktop cannot show them', () => {
  // With the main window in the desktop's Chromium, its window and frame lose the display too.
  const mainWindows = [['headless', {}], ['in Chromium', { VOKRA_WEBVIEW: 'chromium' }]];
  for (const [where, env] of mainWindows) it(`runs on when the display closes under the shown overlay, the main window ${where}`, async () => {
    const desktop = await startXDesktop();
    const app = await startVokra([], { DISPLAY: desktop.display, ...env });
    const browser = await launchBrowser();
    try {
      // The newest page of a window is the one the program talks to: the
      // program's own Chromium connects first, so that the test's page
      // replaces it and not the other way round.
      if (env.VOKRA_WEBVIEW) {
        await until(async () => /\[shell\] bridge: window main connected/.test(await logText(app)), 'the main window in Chromium', SETTLED);
      }
      const main = await openPage(browser, app.windows.get('main'));
      await until(async () => /\[overlay-health\] page load finished show_id=0/.test(await logText(app)), 'the pre-warmed overlay page', SETTLED);
      const first = await callOk(main, 'present_overlay', { data: { state: 'waiting', elapsedSec: 0 } });
      await until(async () => (await callOk(main, 'get_overlay_health', { showId: first })).acked, 'the acknowledgement', SETTLED);
      await desktop.stop();
      await until(async () => /\[webkit\] the X display \S+ closed; the overlay and the update notification go on without windows/.test(await logText(app)),
        'the log line', SETTLED);
      assert.equal(app.child.exitCode, null, 'the program still runs');
      await callOk(main, 'hide_overlay', {});
      const next = await callOk(main, 'present_overlay', { data: { state: 'listening', elapsedSec: 1 } });
      assert.ok(next > first);
      assert.equal((await call(main, 'store_get', { key: 'workMode' })).ok, true);
      assert.equal((await readFile(app.logFile, 'utf8')).match(/\[webkit\] the X display/g).length, 1, 'said once');
      // The toolkit's teardown would wait on the dead display for ever.
      app.child.kill('SIGTERM');
      assert.deepEqual(await exitWithin(app, 60_000, 'SIGTERM'), { code: 0, signal: null });
    } finally {
      await browser.close();
      await app.stop();
      await desktop.stop();
    }
  });
});

describe('the main window on an X11 desktop', () => {
  let desktop;
  let home;

  before(async () => {
    await mkdir(OUTPUT, { recursive: true });
    desktop = await startXDesktop();
    home = await mkdtemp(path.join(os.tmpdir(), 'vokra-main-window-'));
  });
  after(async () => {
    await desktop?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  const stateFile = () => path.join(home, '.local', 'share', 'com.vokra.app', 'window-state.json');
  // The log goes on from the earlier runs on this home: a run's own lines
  // are those after its length before the run.
  const logLength = async () =>
    (await readFile(path.join(homeEnv(home).XDG_DATA_HOME, 'com.vokra.app', 'logs', 'vokra.log'), 'utf8').catch(() => '')).length;
  const start = async () => {
    const since = await logLength();
    const app = await startVokra([], { DISPLAY: desktop.display, VOKRA_WEBVIEW: 'chromium' }, { home });
    await until(async () => /\[shell\] bridge: window main connected/.test((await logText(app)).slice(since)), 'the main page in Chromium', SETTLED);
    // GTK's unmapped leader window of the small windows bears the name too.
    const id = await until(() => desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Vokra$']).catch(() => ''), 'the main window', SETTLED);
    return { app, id, since };
  };
  const bounds = async (id) => {
    const g = await geometry(desktop, id);
    return { x: g.x, y: g.y, width: g.width, height: g.height };
  };
  // The window is mapped first and then moved to its place, which a busy
  // window manager may carry out late: the place is awaited, then asserted.
  const expectPlaced = async (id, want, what) => {
    await until(async () => JSON.stringify(await bounds(id)) === JSON.stringify(want), what, SETTLED).catch(() => undefined);
    assert.deepEqual(await bounds(id), want);
  };
  const frameless = async (id) => /= 0, 0, 0, 0/.test(await desktop.x('xprop', ['-id', id, '_NET_FRAME_EXTENTS']));
  const workArea = async () => {
    const [x, y, width, height] = (await desktop.x('xprop', ['-root', '_NET_WORKAREA'])).split('=')[1].split(',').map(Number);
    return { x, y, width, height };
  };

  it('opens inside the work area without the window manager\'s frame, and comes back where it was left', async () => {
    const work = await workArea();
    const bare = await screenshot(desktop, 'bare-main.png');
    const first = await start();
    try {
      await until(() => frameless(first.id), 'no frame of the window manager\'s', SETTLED);
      // The configured 1120 x 768, centred on a screen narrower than the one the program assumes without a desktop.
      const opened = { x: work.x + (work.width - 1120) / 2, y: work.y + (work.height - 768) / 2, width: 1120, height: 768 };
      await expectPlaced(first.id, opened, 'the window centred');
      await screenUntil(desktop, bare, opened, true, 0.5, 'the page drawn in the window');
      await screenshot(desktop, 'main-window.png');

      // Put somewhere else and sized by the user: kept as it happens.
      const placed = { x: 40, y: 10, width: 900, height: 650 };
      await desktop.x('xdotool', ['windowsize', first.id, String(placed.width), String(placed.height)]);
      await desktop.x('xdotool', ['windowmove', first.id, String(placed.x), String(placed.y)]);
      await until(async () => JSON.stringify(await bounds(first.id)) === JSON.stringify(placed), 'the window moved and sized', SETTLED);
      const kept = async () => JSON.stringify(JSON.parse(await readFile(stateFile(), 'utf8').catch(() => '{}')));
      await until(async () => (await kept()) === JSON.stringify({ main: placed }), 'the place kept', SETTLED);
    } finally {
      await first.app.stop();
    }
    assert.deepEqual(await first.app.exited, { code: 0, signal: null });

    const again = await start();
    try {
      await until(() => frameless(again.id), 'no frame of the window manager\'s after the restart', SETTLED);
      await expectPlaced(again.id, { x: 40, y: 10, width: 900, height: 650 }, 'the window where it was left');
    } finally {
      await again.app.stop();
    }
  });

  it('started minimised with no tray to return to, waits minimised in the task list and a second start opens it', async () => {
    const placed = { x: 50, y: 20, width: 900, height: 650 };
    await mkdir(path.dirname(stateFile()), { recursive: true });
    await writeFile(stateFile(), JSON.stringify({ main: placed }));
    // No session bus: no panel can take a tray icon.
    const env = { DISPLAY: desktop.display, VOKRA_WEBVIEW: 'chromium', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/vokra-no-bus' };
    const since = await logLength();
    const app = await startVokra(['--minimized'], env, { home });
    try {
      await until(async () => /\[shell\] bridge: window main connected/.test((await logText(app)).slice(since)), 'the main page in Chromium', SETTLED);
      const listed = async () => {
        const ids = ((await desktop.x('xprop', ['-root', '_NET_CLIENT_LIST']).catch(() => '')).match(/0x[0-9a-f]+/g) ?? []);
        for (const id of ids) {
          const props = await desktop.x('xprop', ['-id', id, 'WM_CLASS', 'WM_STATE', '_NET_WM_PID']).catch(() => '');
          // Chromium's application window; the small windows are the program's own, of the same class.
          const pid = Number(/_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props)?.[1]);
          if (/"Vokra"/.test(props) && pid !== app.child.pid) return { id: String(Number(id)), iconic: /window state: Iconic/.test(props) };
        }
        return false;
      };
      const found = await until(async () => {
        const w = await listed();
        return w && w.iconic && w;
      }, 'a minimised window in the task list', SETTLED).catch(async (error) => {
        const lines = (await logText(app)).split('\n').filter((l) => /\[main-window\]|\[tray\]|\[chromium\]|minimi/i.test(l));
        throw new Error(`${error.message}: ${JSON.stringify(await listed())}\n${lines.join('\n')}`);
      });
      assert.match(await logText(app), /no tray icon is shown; the window started minimised waits in the task list/);

      // A second start opens it.
      const second = spawn(process.env.VOKRA_BIN || path.join(ROOT, 'build', 'src', 'main', 'vokra'), ['--port=0'], {
        env: { ...process.env, ...env, ...homeEnv(home) },
        stdio: 'ignore',
      });
      await new Promise((resolve) => second.once('exit', resolve));
      await until(async () => {
        const w = await listed();
        return w && !w.iconic;
      }, 'the window shown', SETTLED).catch(async (error) => {
        const lines = (await logText(app)).split('\n').filter((l) => /window-state|bounds|placement|second|instance|main-window|chromium/i.test(l));
        throw new Error(`${error.message}: ${JSON.stringify(await listed())} ${JSON.stringify(await bounds(found.id))}\n${lines.join('\n')}\n${await readFile(stateFile(), 'utf8')}`);
      });
      // Where it was kept, not where the window manager first put it; and that place is not saved over.
      const kept = async () => readFile(stateFile(), 'utf8').then((t) => JSON.stringify(JSON.parse(t)), () => '');
      await until(async () => JSON.stringify(await bounds(found.id)) === JSON.stringify(placed), 'the window at its kept place', SETTLED).catch(async (error) => {
        const lines = (await logText(app)).split('\n').filter((l) => /window-state|bounds|chromium|main-window/i.test(l));
        throw new Error(`${error.message}: ${JSON.stringify(await bounds(found.id))}\n${lines.join('\n')}\n${await kept()}`);
      });
      assert.equal(await kept(), JSON.stringify({ main: placed }));
    } finally {
      await app.stop();
    }
  });

  it('maximised and restored by the page, goes back to its place and keeps it for the next start', async () => {
    const placed = { x: 60, y: 30, width: 901, height: 651 };
    await mkdir(path.dirname(stateFile()), { recursive: true });
    await writeFile(stateFile(), JSON.stringify({ main: placed }));
    const kept = async () => readFile(stateFile(), 'utf8').then((t) => JSON.stringify(JSON.parse(t)), () => '');
    const maximized = async (id) => /_NET_WM_STATE_MAXIMIZED_VERT/.test(await desktop.x('xprop', ['-id', id, '_NET_WM_STATE']).catch(() => ''));
    const work = await workArea();
    const first = await start();
    const browser = await launchBrowser();
    try {
      await until(async () => JSON.stringify(await bounds(first.id)) === JSON.stringify(placed), 'the window at its kept place', SETTLED);
      // The page's own title bar buttons ask the shell this way.
      const page = await openPage(browser, first.app.windows.get('main'));
      await callOk(page, 'shell:window.toggleMaximize');
      await until(async () => (await maximized(first.id)) && (await bounds(first.id)).width === work.width, 'the window maximised', SETTLED);
      await callOk(page, 'shell:window.toggleMaximize');
      await until(async () => !(await maximized(first.id)) && JSON.stringify(await bounds(first.id)) === JSON.stringify(placed),
        'the window back at its place', SETTLED).catch(async (error) => {
        throw new Error(`${error.message}: ${JSON.stringify(await bounds(first.id))} ${await kept()}`);
      });
      assert.equal(await kept(), JSON.stringify({ main: placed }));
    } finally {
      await browser.close();
      await first.app.stop();
    }
    assert.equal(await kept(), JSON.stringify({ main: placed }));
    const again = await start();
    try {
      await until(async () => JSON.stringify(await bounds(again.id)) === JSON.stringify(placed), 'the window at its place after a restart', SETTLED);
    } finally {
      await again.app.stop();
    }
  });

  it('follows the window manager\'s own maximise and restore, and keeps its place for the next start', async () => {
    const placed = { x: 70, y: 40, width: 902, height: 652 };
    await mkdir(path.dirname(stateFile()), { recursive: true });
    await writeFile(stateFile(), JSON.stringify({ main: placed }));
    const kept = async () => readFile(stateFile(), 'utf8').then((t) => JSON.stringify(JSON.parse(t)), () => '');
    const maximized = async (id) => /_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ|_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT/
      .test(await desktop.x('xprop', ['-id', id, '_NET_WM_STATE']).catch(() => ''));
    const work = await workArea();
    const { app, id } = await start();
    const browser = await launchBrowser();
    try {
      await until(async () => JSON.stringify(await bounds(id)) === JSON.stringify(placed), 'the window at its kept place', SETTLED);
      const page = await openPage(browser, app.windows.get('main'));
      const record = async () => (await callOk(page, 'shell:window.info')).maximized;
      // What a window manager's key or a taskbar menu sends.
      let now = false;
      // Ends maximised: the program quits so.
      for (const action of ['add', 'remove', 'toggle', 'toggle', 'add', 'add', 'remove', 'toggle', 'remove', 'toggle']) {
        now = action === 'toggle' ? !now : action === 'add';
        await desktop.x('wmctrl', ['-i', '-r', id, '-b', `${action},maximized_vert,maximized_horz`]);
        // The program changes the window's record for its own reasons
        // meanwhile (here the focus, as the tray's Open does), before it
        // has read the window back.
        await until(async () => (await maximized(id)) === now, `the window manager acting on ${action}`, SETTLED);
        await callOk(page, 'shell:window.setFocus');
        const settled = async () => {
          const b = await bounds(id);
          const real = (await maximized(id)) === now &&
            (now ? b.width === work.width && b.height === work.height : JSON.stringify(b) === JSON.stringify(placed));
          return real && (await record()) === now;
        };
        // The window and the program's record agree on it; and the window
        // is still so once the record had it (a stale record applied over
        // it would undo it).
        await until(settled, `the window ${action === 'toggle' ? 'toggled' : action === 'add' ? 'maximised' : 'restored'} by the window manager`, SETTLED)
          .catch(async (error) => {
            throw new Error(`${error.message} (round ${action}): ${JSON.stringify(await bounds(id))} maximised=${await maximized(id)} record=${await record()}`);
          });
        assert.ok(await settled(), `still ${now ? 'maximised' : 'restored'} after ${action}: ${JSON.stringify(await bounds(id))}`);
        assert.equal(await kept(), JSON.stringify({ main: placed }), 'the kept place is the normal one');
      }
      // Maximised one way only, the window is away from its place as well.
      await desktop.x('wmctrl', ['-i', '-r', id, '-b', 'remove,maximized_vert,maximized_horz']);
      await until(async () => JSON.stringify(await bounds(id)) === JSON.stringify(placed) && !(await record()), 'the window restored', SETTLED);
      for (const way of ['maximized_vert', 'maximized_horz']) {
        await desktop.x('wmctrl', ['-i', '-r', id, '-b', `add,${way}`]);
        await until(record, `the window counted as maximised ${way}`, SETTLED);
        assert.equal(await kept(), JSON.stringify({ main: placed }), `the kept place is the normal one, ${way}`);
        await desktop.x('wmctrl', ['-i', '-r', id, '-b', `remove,${way}`]);
        await until(async () => JSON.stringify(await bounds(id)) === JSON.stringify(placed) && !(await record()), 'the window restored', SETTLED);
      }
    } finally {
      await browser.close();
      await app.stop();
    }
    assert.equal(await kept(), JSON.stringify({ main: placed }));
    const again = await start();
    try {
      await until(async () => JSON.stringify(await bounds(again.id)) === JSON.stringify(placed), 'the window at its place after a restart', SETTLED);
    } finally {
      await again.app.stop();
    }
  });

  it('stays shown with its page connected when the browser\'s reload keys are pressed in it', async () => {
    const placed = { x: 80, y: 30, width: 903, height: 653 };
    await mkdir(path.dirname(stateFile()), { recursive: true });
    await writeFile(stateFile(), JSON.stringify({ main: placed }));
    const { app, id, since } = await start();
    try {
      const ours = async () => (await logText(app)).slice(since);
      const connections = async () => ((await ours()).match(/\[shell\] bridge: window main connected/g) ?? []).length;
      await until(async () => JSON.stringify(await bounds(id)) === JSON.stringify(placed), 'the window at its kept place', SETTLED);
      const shown = async () => /Map State: IsViewable/.test(await desktop.x('xwininfo', ['-id', id]).catch(() => ''));
      // The page below the browser's zoom bubble, which comes and goes by itself at the window's top.
      const page = { x: placed.x, y: placed.y + 100, width: placed.width, height: placed.height - 100 };
      // Zooming in or back is the browser's once the page let the key go,
      // after every key before it: its effect on the screen tells that a
      // key sent before it was dealt with.
      const changed = async (before) => !(await shown()) || (await differingPixels(before, await screenshot(desktop, 'reload-after.png'), page)) > 0;
      await desktop.x('xdotool', ['windowactivate', '--sync', id]);
      // A window can be in front before it has the keyboard, and a key sent
      // then is lost: the page is zoomed in until a press arrives.
      const unzoomed = await screenshot(desktop, 'reload-before.png');
      await until(async () => {
        await desktop.x('xdotool', ['key', 'ctrl+equal']);
        return until(() => changed(unzoomed), 'a zoom', 3_000).catch(() => false);
      }, 'the window to take keys', SETTLED);
      // Out and in by turns: a step either way changes whatever the zoom was.
      // A close request is answered at once and the window hidden a few
      // steps later, so it may show only after the next key's zoom; one more
      // zoom follows the last key.
      const keys = ['F5', 'ctrl+r', 'shift+F5', 'ctrl+shift+r', 'ctrl+F5', 'XF86Reload'];
      for (const [i, key] of [...keys, null].entries()) {
        const before = await screenshot(desktop, 'reload-before.png');
        await desktop.x('xdotool', ['key', ...(key ? [key] : []), i % 2 ? 'ctrl+equal' : 'ctrl+minus']);
        await until(() => changed(before), `the zoom after ${key ?? 'the last key'}`, SETTLED);
        assert.ok(await shown(), `the window is still shown after ${keys.slice(0, i + 1).join(', ')}`);
      }
      assert.doesNotMatch(await ours(), /asked to close the main window/);
      assert.equal(await connections(), 1, 'the page never loaded again');
    } finally {
      await app.stop();
    }
  });

  it('fits a kept place that breaks the rules into the work area, at no less than the minimum size', async () => {
    const work = await workArea();
    // Smaller than the minimum, hanging off the bottom right corner.
    await writeFile(stateFile(), JSON.stringify({ main: { x: work.width - 280, y: work.height - 300, width: 300, height: 200 } }));
    const { app, id } = await start();
    try {
      await expectPlaced(id, { x: work.x + work.width - 800, y: work.y + work.height - 600, width: 800, height: 600 }, 'the window at its fitted place');
    } finally {
      await app.stop();
    }
  });
});
