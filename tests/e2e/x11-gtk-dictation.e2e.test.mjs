// Dictation into a GTK 3 application on a real X11 desktop (Xvfb with
// openbox, a session bus and AT-SPI), started as a user has them: the
// program first, the application after it. Push-to-talk (Right Ctrl, key
// code 105) and hands-free (Right Alt, key code 108) are pressed by key code
// through XTest, and what lands in a Gtk.Entry and a Gtk.TextView is read
// back from the application itself; an xterm, which offers no
// accessibility, takes hands-free too. A second window of the same
// application with nothing to type into gets the card; of two windows of it
// with one title, one over the other, the one in front gets the text. A rule
// by the application's process name, and a built-in rule by a Windows file
// name for an application named without the extension, shape the clean-up
// asked of a fake model.

import assert from 'node:assert/strict';
import { chmod, copyFile, mkdir, mkdtemp, readFile, realpath, rename, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { startDictationSession } from './companion.mjs';
import { checkServerPaste } from './heard.mjs';
import { startFakeModelServer } from './fakeModel.mjs';
import { callOk, dictationRecord, launchBrowser, logText, openPage, startVokra, until } from './harness.mjs';
import { startAccessibility, startXDesktop } from './xdesktop.mjs';

const GTK_WIDGETS = fileURLToPath(new URL('../platform/fixtures/gtk_widgets.py', import.meta.url));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const RIGHT_CTRL = 105;
const RIGHT_ALT = 108;

describe('dictation into a GTK application on an X11 desktop', () => {
  let desktop;
  let accessibility;
  let session;
  let scratch;
  let widgets; // the application's title and the folder of its command and contents files
  const stamped = [];

  before(async () => {
    desktop = await startXDesktop();
    accessibility = await startAccessibility(desktop);
    session = await startDictationSession({}, {
      vokraArgs: [],
      vokraEnv: { DISPLAY: desktop.display, DBUS_SESSION_BUS_ADDRESS: accessibility.address },
    });
    // The page's lines with the time they came, to set beside the program's.
    session.main.on('console', (message) => stamped.push(`${new Date().toISOString().slice(11, 23)} ${message.text()}`));
    // The console shows a card's reasons as "Object": what the program read
    // of the field is added in full, so that a failure says why.
    session.main.on('console', async (message) => {
      if (!message.text().includes('Target is not editable')) return;
      const facts = await message.args().at(-1)?.jsonValue().catch(() => null);
      session.log.push(`[detail] ${facts?.detail ?? 'unreadable'}`);
    });
    await until(async () => /\[x11\] accessibility bus connected/.test(await logText(session.app)),
      'the accessibility bus connection', 15_000);
    scratch = await mkdtemp(path.join(os.tmpdir(), 'vokra-x11-gtk-'));
    widgets = { title: 'vokra-widgets', dir: scratch };
    desktop.launch('/usr/bin/python3', [GTK_WIDGETS, path.join(scratch, 'commands'), path.join(scratch, 'contents')]);
    await until(async () => {
      const id = await desktop.activeWindow();
      return id && (await desktop.x('xdotool', ['getwindowname', id]).catch(() => '')) === 'vokra-widgets';
    }, 'the GTK window in front', 15_000);
  });
  after(async () => {
    await session?.stop();
    await desktop?.stop();
    accessibility?.stop();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  /** What the application's widgets hold, and which of them has the focus. */
  const contents = async (app = widgets) => JSON.parse(await readFile(path.join(app.dir, 'contents'), 'utf8').catch(() => '{}'));

  /** Tells the application `what` to do; it takes the file away once read. */
  async function command(what, app = widgets) {
    const file = path.join(app.dir, 'commands');
    await writeFile(`${file}.tmp`, `${what}\n`);
    await rename(`${file}.tmp`, file);
    await until(() => readFile(file).then(() => false, () => true), `the application to take "${what}"`, 10_000);
  }

  /** Brings the window titled `title` to the front; its id. */
  async function activate(title) {
    const window = await until(
      async () => (await desktop.x('xdotool', ['search', '--name', `^${title}$`]).catch(() => '')).split('\n')[0],
      `the window ${title}`, 10_000);
    await desktop.x('xdotool', ['windowactivate', '--sync', window]);
    await until(async () => (await desktop.activeWindow()) === window, `the window ${title} in front`, 10_000);
    return window;
  }

  async function focus(widget, app = widgets) {
    await activate(app.title);
    await command(`focus ${widget}`, app);
    await until(async () => {
      const now = await contents(app);
      return now.focus === widget && now.entry === '' && now.view === '';
    }, `the empty ${widget} focused`, 10_000);
    // The program learns the focus from the application's accessibility
    // events, which a busy desktop delivers late; a press before they arrive
    // finds the field already unfocused by the key grab. A user's press comes
    // after the program has seen the click, as the next one does here.
    await until(async () => (await callOk(session.main, 'get_recording_context', {})).probe?.editable === true,
      `the program to read the focused ${widget} as editable`, 20_000);
  }

  const starts = () => session.log.filter((line) => line.includes('[recorder] Start sent')).length;
  // The page ignores a press that comes too soon after the last toggle (the
  // toggle's cool-down, push-to-talk held off just after a hands-free start,
  // a run still ending): once the page says so, the key is pressed again.
  const IGNORED = /\[recorder\] (Ignored toggle request|event:hands_free ignored|event:down ignored)/;

  /** Presses `key` until a recording starts; a failure says what the page and the program did with the presses. */
  async function pressUntilStarted(key) {
    const fail = async (why) => {
      const native = (await logText(session.app)).split('\n').filter((line) => /\[x11\]|\[hook|\[keyboard\]|\[hf\]|\[ptt|\[escape\]|\[card/.test(line));
      throw new Error(`${why}; page log:\n${stamped.slice(-40).join('\n')}\nprogram log:\n${native.slice(-30).join('\n')}`);
    };
    for (let press = 1; ; press += 1) {
      const before = starts();
      const mark = session.log.length;
      await desktop.keys(`${key}:down`);
      const outcome = await until(
        () => (starts() > before ? 'started' : session.log.slice(mark).some((line) => IGNORED.test(line)) && 'ignored'),
        'the start', 15_000,
      ).catch((error) => fail(error.message));
      if (outcome === 'started') return;
      await desktop.keys(`${key}:up`);
      if (press === 5) await fail('five presses in a row were ignored');
    }
  }

  /** Push-to-talk: held from the press until the speech has played. */
  async function holdToTalk() {
    await pressUntilStarted(RIGHT_CTRL);
    await sleep(session.wav.seconds * 1000 + 300);
    await desktop.keys(`${RIGHT_CTRL}:up`);
  }

  /**
   * Hands-free: a press starts the recording, and a second one once the
   * speech has played stops it. The first is held until the recording has
   * started, as a hand is still on the key while the program reads the field.
   */
  async function handsFree() {
    await pressUntilStarted(RIGHT_ALT);
    const started = Date.now();
    await desktop.keys(`${RIGHT_ALT}:up`);
    await sleep(Math.max(0, session.wav.seconds * 1000 + 300 - (Date.now() - started)));
    await desktop.keys(`${RIGHT_ALT}:down`, `${RIGHT_ALT}:up`);
  }

  it('types what was said into an xterm with hands-free', async () => {
    // A terminal offers no accessibility: it is known by its class and pasted into with its own key.
    const typed = path.join(scratch, 'xterm');
    desktop.launch('xterm', ['-name', 'vokraterm', '-e', 'sh', '-c', `stty raw -echo; exec cat > '${typed}'`]);
    const window = await until(async () => {
      const found = await desktop.x('xdotool', ['search', '--classname', 'vokraterm']).catch(() => '');
      return found && (await readFile(typed).then(() => true, () => false)) && found.split('\n')[0];
    }, 'the terminal', 15_000);
    await desktop.x('xdotool', ['windowactivate', '--sync', window]);
    await until(async () => (await desktop.activeWindow()) === window, 'the terminal in front');
    const since = Date.now();
    await handsFree();
    const text = await until(async () => (await readFile(typed, 'latin1').catch(() => '')) || false, 'text in the terminal', 30_000);
    assert.doesNotMatch(text, /[\x00-\x1f]/, 'the terminal got control characters, not the text');
    await checkServerPaste(session, text, since);
    await desktop.x('xdotool', ['windowkill', window]);
  });

  /**
   * Dictates into `widget` with `say` and answers the text it got and the
   * time of the dictation's press (see dictationRecord). A starved
   * application may not answer the program's reads in time; the program says
   * so and shows the card, and the dictation is tried again. Any other card
   * fails the test.
   */
  const dictateInto = (widget, say, app = widgets) =>
    dictateWith({ widget, focus: () => focus(widget, app), typed: async () => (await contents(app))[widget] }, say);

  /** As dictateInto, for a field made ready by `focus`, whose new text `typed` answers. */
  async function dictateWith({ widget, focus: prepare, typed }, say) {
    for (let attempt = 1; ; attempt += 1) {
      const programMark = (await logText(session.app)).length;
      const pageMark = session.log.length;
      await prepare();
      const pressedAt = Date.now();
      await say();
      const card = () => session.log.slice(pageMark).some((line) => line.includes('[recorder] Showing fallback card'));
      const got = await until(async () => {
        const now = await typed();
        return now ? { text: now } : card() && { card: true };
      }, `text in the ${widget}`, 30_000).catch(
        async (error) => {
          const native = (await logText(session.app)).split('\n').filter((line) => /\[x11\]|\[paste\]|\[inject\]/.test(line));
          throw new Error(`${error.message}; page log:\n${session.log.slice(-40).join('\n')}\nprogram log:\n${native.slice(-20).join('\n')}`);
        });
      if (got.text) return { text: got.text, since: pressedAt };
      const since = (await logText(session.app)).slice(programMark);
      // A starved application also tells the program of its focus late: a
      // press right after the field was focused then finds none to go back to.
      const starved = /\[x11\] (an application did not answer|the focused element was not read|nothing is focused while our key grab holds the keyboard; no element focused before it)/;
      if (attempt >= 3 || !starved.test(since)) {
        const native = since.split('\n').filter((line) => /\[x11\]|\[paste\]|\[inject\]/.test(line));
        throw new Error(`the card was shown in place of a paste; page log:\n${session.log.slice(-40).join('\n')}\nprogram log:\n${native.slice(-20).join('\n')}`);
      }
    }
  }

  for (const widget of ['entry', 'view']) {
    for (const [mode, say] of [['push-to-talk', holdToTalk], ['hands-free', handsFree]]) {
      it(`types what was said into the ${widget === 'entry' ? 'Gtk.Entry' : 'Gtk.TextView'} with ${mode}`, async () => {
        const { text, since } = await dictateInto(widget, say);
        await checkServerPaste(session, text, since);
        const other = widget === 'entry' ? 'view' : 'entry';
        assert.equal((await contents())[other], '', `the ${other} got text too`);
      });
    }
  }

  const CARD = '[recorder] Showing fallback card';
  const INSERTED = 'External text insertion succeeded';
  const programLines = async () =>
    (await logText(session.app)).split('\n').filter((line) => /\[x11\]|\[paste\]|\[inject\]/.test(line)).slice(-20).join('\n');

  it('push-to-talk over a second window of the application with nothing to type into shows the card', async () => {
    // The entry of the first window had the focus last, and that window is still shown.
    await focus('entry');
    await command('open plain');
    try {
      await activate('vokra-widgets-plain');
      const pageMark = session.log.length;
      await holdToTalk();
      const outcome = await until(() => {
        const since = session.log.slice(pageMark);
        return since.some((line) => line.includes(CARD)) ? 'card' : since.some((line) => line.includes(INSERTED)) && 'inserted';
      }, 'the card or an insertion', 30_000);
      assert.equal(outcome, 'card', `page log:\n${session.log.slice(-40).join('\n')}\nprogram log:\n${await programLines()}`);
      assert.equal((await contents()).entry, '', 'the entry of the other window got the text');
    } finally {
      await command('close plain');
    }
  });

  it('push-to-talk into one of two same-titled windows of the application types into that one', async () => {
    await command('open twins');
    const twins = async () => (await contents()).twins ?? [];
    try {
      const [first, second] = await until(async () => ((await twins()).length === 2 ? twins() : false), 'the two windows', 10_000);
      const geometry = async (id) => (await desktop.x('xdotool', ['getwindowgeometry', id])).replace(/^Window \d+\n/, '');
      assert.equal(await geometry(first.id), await geometry(second.id), 'the two windows are not one over the other');
      // The earlier one brought back over the later: the window in front is not the newest.
      const focusFirst = async () => {
        await desktop.x('xdotool', ['windowactivate', '--sync', first.id]);
        await until(async () => (await desktop.activeWindow()) === first.id, 'the first window in front', 10_000);
        await command('focus twin1');
        await until(async () => {
          const [one, two] = await twins();
          return one.focus && one.text === 'first ' && two.text === 'second ';
        }, 'the first window\'s entry focused', 10_000);
        // As a user's press comes after the program has seen the click.
        await until(async () => {
          const { appContext } = await callOk(session.main, 'get_recording_context', { includeTextContext: true });
          return appContext.textContext?.textBefore === 'first ';
        }, 'the program to read the first window\'s entry', 20_000);
      };
      const typed = async () => (await twins())[0].text.replace(/^first /, '');
      const { text, since } = await dictateWith({ widget: 'first window', focus: focusFirst, typed }, holdToTalk);
      await checkServerPaste(session, text, since);
      assert.equal((await twins())[1].text, 'second ', 'the window behind got text too');
    } finally {
      await command('close twins');
    }
  });

  /** Stores `settings` and reloads the page, whose recorder reads rules and the clean-up source when it loads. */
  async function applySettings(settings) {
    for (const [key, value] of Object.entries(settings)) await callOk(session.main, 'store_set', { key, value });
    const connected = () => session.log.filter((line) => line.includes('[websocket] Connected')).length;
    const before = connected();
    await session.main.reload();
    await session.main.waitForFunction(() => window.__VOKRA__ !== undefined);
    await until(() => connected() > before, 'the companion connection after the reload', 15_000);
  }

  /** The GTK window again, run by a copy of the interpreter whose file is named `code`, as an editor's is here. */
  async function startCodeApp() {
    const dir = path.join(scratch, 'code');
    await mkdir(dir, { recursive: true });
    await copyFile(await realpath('/usr/bin/python3'), path.join(dir, 'code'));
    await chmod(path.join(dir, 'code'), 0o755);
    const app = { title: 'vokra-code', dir };
    desktop.launch(path.join(dir, 'code'), [GTK_WIDGETS, path.join(dir, 'commands'), path.join(dir, 'contents'), app.title]);
    await until(async () => (await contents(app)).entry === '', 'the application named code', 15_000);
    return app;
  }

  const MATCHER = { windowTitleIncludes: [], windowClasses: [], automationIds: [] };
  const ruleCases = [
    {
      name: "a rule by the application's process name",
      // The program that runs is the interpreter, and the rule names its file alone.
      setup: async () => ({
        app: widgets,
        processName: path.basename(await realpath('/usr/bin/python3')),
        rule: {
          id: 'custom_widgets', appId: 'custom_widgets', name: 'Widgets', builtin: false, enabled: true,
          promptAppend: 'Rule marker Q7: keep it short for the widgets.',
          matcher: { processNames: [path.basename(await realpath('/usr/bin/python3'))], ...MATCHER },
        },
      }),
    },
    {
      name: 'the built-in editor rule, which names "code.exe", for an application named code',
      // As the page stores the built-in rule once the user enabled it and wrote its text.
      setup: async () => ({
        app: await startCodeApp(),
        processName: 'code',
        rule: {
          id: 'vscode', appId: 'vscode', name: 'VSCode', builtin: true, enabled: true, presetId: 'faithful',
          promptAppend: 'Rule marker V3: keep the identifiers.',
          matcher: { processNames: ['code.exe'], ...MATCHER },
        },
      }),
    },
  ];

  for (const { name, setup } of ruleCases) {
    it(`${name} shapes what the clean-up asks of the language model`, async () => {
      const { app, processName, rule } = await setup();
      const model = await startFakeModelServer('Reply shaped by the rule.');
      await applySettings({
        'server.aiSource': 'custom', 'cloudAi.provider': 'openai_compat', 'cloudAi.apiUrl': model.url,
        'cloudAi.apiKey': 'sk-local', 'cloudAi.model': 'rule-model', appPromptRules: [rule],
      });
      try {
        const { text, since } = await dictateInto('entry', holdToTalk, app);
        assert.match(text, /Reply shaped by the rule/);
        assert.ok(model.requests.length >= 1, JSON.stringify(model.requests));
        const asked = model.requests.at(-1).body.messages.map((m) => m.content).join('\n');
        assert.ok(asked.includes(rule.promptAppend), asked);
        const record = await dictationRecord(session.main, since);
        assert.deepEqual([record.processName, record.promptRuleId, record.appId], [processName, rule.id, rule.appId]);
        const [stored] = await callOk(session.main, 'store_get', { key: 'appPromptRules' });
        assert.deepEqual(stored.matcher.processNames, rule.matcher.processNames, 'the stored rule was changed');
      } finally {
        await applySettings({ 'server.aiSource': 'managed', appPromptRules: [] });
        await model.close();
        if (app !== widgets) await command('quit', app);
      }
    });
  }
});

// An application already running when the program starts has told nobody
// where its focus is: the program reads it at its start, and still does
// while its own key grab has taken the application's focus.
describe('a GTK application started before the program, read while a bound key is held', () => {
  let desktop;
  let accessibility;
  let app;
  let browser;
  let scratch;

  before(async () => {
    desktop = await startXDesktop();
    accessibility = await startAccessibility(desktop);
    scratch = await mkdtemp(path.join(os.tmpdir(), 'vokra-x11-gtk-'));
    desktop.launch('/usr/bin/python3', [GTK_WIDGETS, path.join(scratch, 'commands'), path.join(scratch, 'contents')]);
    await until(async () => {
      const id = await desktop.activeWindow();
      return id && (await desktop.x('xdotool', ['getwindowname', id]).catch(() => '')) === 'vokra-widgets';
    }, 'the GTK window in front', 15_000);
    app = await startVokra([], { DISPLAY: desktop.display, DBUS_SESSION_BUS_ADDRESS: accessibility.address });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await desktop?.stop();
    accessibility?.stop();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  it('finds the focused entry while the hands-free key is down', async () => {
    const main = await openPage(browser, app.windows.get('main'));
    await until(async () => /\[x11\] bound keys kept from applications: [1-9]/.test(await logText(app)), 'the bound keys grabbed', 15_000);
    await until(async () => /\[x11\] accessibility bus connected/.test(await logText(app)),
      'the accessibility bus connection', 15_000);
    const focusOf = async () => JSON.parse(await readFile(path.join(scratch, 'contents'), 'utf8').catch(() => '{}')).focus;
    assert.equal(await focusOf(), 'entry');
    await desktop.keys(`${RIGHT_ALT}:down`);
    try {
      // GTK counts the grab as the loss of its focus.
      await until(async () => (await focusOf()) === '', 'the entry to lose its focus to the grab', 10_000);
      // A starved application may miss a read's time-out: the entry must be
      // read as editable while the key is still down.
      let last;
      await until(async () => {
        last = await callOk(main, 'get_recording_context', {});
        return last.appContext.controlType === 'Edit' && last.probe.gate === 'uia_editable_control';
      }, 'the entry read through the grab', 20_000).catch((error) => {
        throw new Error(`${error.message}; the last probe said ${last?.probe.detail}`);
      });
      assert.equal(await focusOf(), '', 'the key was released before the entry was read');
    } finally {
      await desktop.keys(`${RIGHT_ALT}:up`);
    }
    await until(async () => (await focusOf()) === 'entry', 'the entry to take its focus back', 10_000);
  });
});
