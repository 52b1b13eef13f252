// get_recording_context with text context, and paste_text on the WM_PASTE
// and SendInput paths, timed from Chromium against the real program on the
// simulated desktop (real clock: the SendInput path includes its ~85 ms of
// pauses). Figures only.

import { call, startSimSession } from '../../tests/e2e/harness.mjs';
import { sized } from '../common/small.mjs';

const CONTEXT_CALLS = sized('VOKRA_BENCH_CALLS', 500, 10);
const PASTES = sized('VOKRA_BENCH_PASTES', 30, 2);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Timed inside the page, so only the bridge and the command count.
async function timed(page, cmd, args, n) {
  const samples = await page.evaluate(async ([cmd, args, n]) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await window.__VOKRA__.invoke(cmd, args);
      out.push(performance.now() - t);
    }
    return out;
  }, [cmd, args, n]);
  return samples.sort((a, b) => a - b);
}

const session = await startSimSession();
try {
  const page = session.main;
  const edit = (await call(page, 'sim:open_app', { kind: 'edit', text: 'The quick brown fox. '.repeat(200) })).value;
  const ctx = await timed(page, 'get_recording_context', { includeTextContext: true }, CONTEXT_CALLS);
  console.log(`get_recording_context with text context (${CONTEXT_CALLS} calls, 4,200-character field): p50 ${ctx[ctx.length >> 1].toFixed(2)} ms, p99 ${percentile(ctx, 99).toFixed(2)} ms`);

  const text = '你好，世界。\nHello, world.';
  const wm = await timed(page, 'paste_text', { text, hwnd: edit.hwnd, focusHwnd: edit.focusHwnd }, PASTES);
  console.log(`paste_text, WM_PASTE path (${PASTES} calls): p50 ${wm[wm.length >> 1].toFixed(2)} ms, p99 ${percentile(wm, 99).toFixed(2)} ms`);
  const browser = (await call(page, 'sim:open_app', { kind: 'browser' })).value;
  const si = await timed(page, 'paste_text', { text, hwnd: browser.hwnd, focusHwnd: browser.focusHwnd }, PASTES);
  console.log(`paste_text, SendInput path (${PASTES} calls, 85 ms of it the path's own pauses): p50 ${si[si.length >> 1].toFixed(2)} ms, p99 ${percentile(si, 99).toFixed(2)} ms`);
} finally {
  await session.stop();
}
