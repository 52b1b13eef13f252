// The benchmarks' small mode: with VOKRA_BENCH_SMALL=1 each runs once at
// small sizes, so the suite proves it still runs to its end and reports.
// Its figures then mean nothing; speed is judged in the full runs only.

export const SMALL = !['', '0', undefined].includes(process.env.VOKRA_BENCH_SMALL);

/** A count or size: the environment's `name` when set, else `full`, or `small` in small mode. */
export function sized(name, full, small) {
  const given = process.env[name];
  if (given !== undefined && given !== '') return Number(given);
  return SMALL ? small : full;
}
