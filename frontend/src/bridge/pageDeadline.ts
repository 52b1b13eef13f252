// A deadline in the page's own running time. A page starved by a busy
// machine, or throttled while hidden, sees its timers fire late and the
// bridge's open event queued behind them; that stall is the page's, not a
// sign that the program is out of reach, so it is not counted.

const STEP_MS = 250;
/** The most one late step counts for: more than this and the page stood still. */
const STEP_COUNTED_MS = 2 * STEP_MS;

/** Calls `fire` once the page has run for `ms`; answers a function that cancels it. */
export function pageDeadline(ms: number, fire: () => void, now: () => number = Date.now): () => void {
  let left = ms;
  let last = now();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const step = () => {
    const t = now();
    left -= Math.min(Math.max(t - last, 0), STEP_COUNTED_MS);
    last = t;
    if (left <= 0) {
      timer = null;
      fire();
    } else {
      timer = setTimeout(step, Math.min(STEP_MS, left));
    }
  };
  timer = setTimeout(step, Math.min(STEP_MS, left));
  return () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
}
