// The overlay's texts at the sizes the native layout really gives the window.
// The client's own overlay service (loaded from the front end's sources)
// builds each payload for every width preset and both languages; the real
// program presents or updates the overlay with it and sizes the window; the
// real overlay page, in headless Chromium at exactly that window size, must
// then show every text whole: no pill text clipped or cut to an ellipsis, no
// content outside the window, a card's header and close button inside it.
// Screenshots go to build/e2e-output/overlay-layout, for eyes.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { callOk, openOverlayPage, outputDir, ROOT, startSimSession, until } from './harness.mjs';

const OUTPUT = await outputDir('e2e-output', 'overlay-layout');
const FRONTEND = path.join(ROOT, 'frontend');

const THREE_SENTENCES =
  'The connection to the speech service dropped while the recording was being sent. Your audio was kept on this computer. Check the network and transcribe it again from History.';

// [name, what the client does]; `s` is the overlay service, `t` the dictionary.
const SCENES = [
  ['waiting', (s) => s.showWaiting()],
  ['listening', (s) => s.startListeningTicker(1)],
  ['low-volume', (s) => s.showLowVolumeWarning()],
  ['no-signal-virtual', (s) => s.showNoSignalWarning({ virtualMic: true })],
  ['mic-muted', (s) => s.showMicMutedAlert()],
  ['cleared', (s) => s.clearWarning()],
  ['max-duration', (s) => s.showTimeoutWarning()],
  ['thinking-ai', (s) => s.showThinking(20, 1, true)],
  ['late-result', (s) => s.showAwaitingLateResult(1, 20)],
  ['no-speech', (s) => s.showNoSpeech('silent', {})],
  ['nothing-recognized', (s) => s.showNoSpeech('no_text', {})],
  ['preset-switched', (s) => s.showPresetSwitched('Meeting notes with action items')],
  ['canceled', (s) => s.showCanceled()],
  ['not-saved', (s) => s.showNotSaved('overlay.toastNotSavedInHistory')],
  ['earlier-recording-not-saved', (s) => s.showNotSaved('overlay.toastEarlierRecordingNotSaved')],
  ['this-and-earlier-not-saved', (s) => s.showNotSaved('overlay.toastNotSavedThisAndEarlier')],
  ['error-timeout', (s, t) => s.showError(t('err.server.timeout'))],
  ['error-unreachable', (s, t) => s.showError(t('err.server.unreachable'))],
  ['error-local-model', (s, t) => s.showError(t('err.local.modelUnusable'))],
  ['failure-card', (s, t) => s.showFailure({ title: t('recorder.recognitionFailedTitle'), detail: THREE_SENTENCES, recovery: 'history', token: 5 })],
  ['result-card', (s) => s.showFallback(`${THREE_SENTENCES} ${THREE_SENTENCES}`, 'insertion_timeout', 6)],
];

describe('overlay texts at the real window sizes', () => {
  let session;
  let main;
  let overlay;
  let vite;
  let client;

  before(async () => {
    const { createServer } = await import(pathToFileURL(path.join(FRONTEND, 'node_modules', 'vite', 'dist', 'node', 'index.js')).href);
    vite = await createServer({
      configFile: false,
      root: FRONTEND,
      logLevel: 'error',
      appType: 'custom',
      server: { middlewareMode: true, hmr: false, ws: false },
      optimizeDeps: { noDiscovery: true, include: [] },
    });
    client = {
      ...(await vite.ssrLoadModule('/src/overlay/overlayService.ts')),
      ...(await vite.ssrLoadModule('/src/bridge/fake.ts')),
      ...(await vite.ssrLoadModule('/src/i18n/index.ts')),
    };
    session = await startSimSession();
    main = session.main;
    overlay = await openOverlayPage(session);
  });
  after(async () => {
    await session?.stop();
    await vite?.close();
  });

  // What the page shows that does not fit: clipped pill texts, a pill wider
  // than its box, content outside the window, a card head above it.
  const overflow = () =>
    overlay.evaluate(() => {
      const out = [];
      const vw = window.innerWidth;
      const vh = window.innerHeight;
      const inside = (el, what) => {
        const r = el.getBoundingClientRect();
        if (r.top < -0.5 || r.left < -0.5 || r.bottom > vh + 0.5 || r.right > vw + 0.5) out.push(`${what} at ${JSON.stringify([r.left, r.top, r.right, r.bottom])} in ${vw}x${vh}`);
      };
      const content = document.querySelector('[data-overlay-content]');
      if (!content) return ['no content'];
      inside(content, 'content');
      for (const el of document.querySelectorAll('.ov-pill-text')) {
        if (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1) out.push(`text cut: "${el.textContent}" ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
        inside(el, `text "${el.textContent}"`);
      }
      const pill = document.querySelector('.ov-pill');
      const inner = document.querySelector('.ov-pill-inner');
      if (pill && inner && inner.offsetWidth > pill.clientWidth + 1) out.push(`pill content ${inner.offsetWidth} wide in a pill of ${pill.clientWidth}`);
      for (const el of document.querySelectorAll('.ov-card-head, .ov-icon-button')) inside(el, el.className);
      return out;
    });

  // Waits out the pill's width animation and the fonts.
  const settled = () =>
    overlay.evaluate(async () => {
      await document.fonts.ready;
      // The pill takes its new width a frame after its content changed.
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      await Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity && a.effect?.getComputedTiming().activeDuration <= 1000)
          .map((a) => a.finished.catch(() => undefined)),
      );
      // A loaded machine may start the width transition late: wait until the
      // pill holds its content and keeps one width for several frames (bounded,
      // so a pill that never gets there is still measured and reported).
      await new Promise((resolve) => {
        const started = performance.now();
        let last = -1;
        let steady = 0;
        const tick = () => {
          const pill = document.querySelector('.ov-pill');
          const inner = document.querySelector('.ov-pill-inner');
          const width = pill ? pill.getBoundingClientRect().width : 0;
          const holds = !pill || !inner || inner.offsetWidth <= pill.clientWidth + 1;
          steady = holds && width === last ? steady + 1 : 0;
          last = width;
          if (steady >= 5 || performance.now() - started > 3000) resolve();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
    });

  it('fits every pill and card text, for each width preset, in both languages', async () => {
    await mkdir(OUTPUT, { recursive: true });
    const problems = [];
    let lastShow = 0;
    for (const preset of ['short', 'medium', 'long']) {
      for (const locale of ['en', 'zh-CN']) {
        client.setLanguage(locale);
        const bridge = client.installFakeBridge();
        bridge
          .handle('store_get', (a) => (a.key === 'overlayWidth' ? preset : null))
          .answer('present_overlay', 0)
          .answer('update_overlay_state', null)
          .answer('hide_overlay', null)
          .answer('set_escape_action_mode', null)
          .answer('set_card_hotkeys', null)
          .answer('append_debug_log', null);
        // The countdown shows as well, so warnings share the pill with it.
        const service = new client.OverlayService({ readyTone: { play() {} }, liveElapsedSec: () => 251 });
        await service.refreshSettings();
        for (const [name, act] of SCENES) {
          const sentBefore = bridge.calls.length;
          act(service, client.translate);
          const sent = bridge.calls.slice(sentBefore).filter((c) => c.cmd === 'present_overlay' || c.cmd === 'update_overlay_state');
          assert.ok(sent.length > 0, `${name} sends a payload`);
          const { cmd, args } = sent.at(-1);
          const answer = await callOk(main, cmd, { data: args.data });
          if (cmd === 'present_overlay') lastShow = answer;
          const size = (await callOk(main, 'get_overlay_health', { showId: lastShow })).window.size;
          await overlay.setViewportSize({ width: size.width, height: size.height });
          await until(() => overlay.evaluate((state) => document.querySelector('.overlay-stage')?.dataset.state === state, args.data.state), `${name} drawn`);
          await settled();
          for (const p of await overflow()) problems.push(`${preset}/${locale}/${name} (${size.width}x${size.height}): ${p}`);
          await overlay.screenshot({ path: path.join(OUTPUT, `${preset}-${locale}-${name}.png`), omitBackground: true });
        }
        service.dispose();
        client.uninstallFakeBridge();
      }
    }
    assert.deepEqual(problems, []);
  });
});
