// Version texts as dot-separated numbers, compared part by part from the left.

type PartReader = (part: string) => number;

/** The digits at the start of a part (the update check: "3-beta" reads 3). */
export const leadingDigits: PartReader = (part) => {
  const m = /^\d+/.exec(part);
  return m ? Number(m[0]) : 0;
};

/** The whole part as a number (notices: "3-beta" reads 0). */
export const wholePart: PartReader = (part) => (/^\d+$/.test(part) ? Number(part) : 0);

/** Negative when a is older than b, positive when newer, 0 when equal. */
export function compareVersions(a: string, b: string, read: PartReader = leadingDigits): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = read(pa[i] ?? '') - read(pb[i] ?? '');
    if (d !== 0) return d;
  }
  return 0;
}

export function isReadableVersion(v: string): boolean {
  return /^\d+(\.\d+)*$/.test(v);
}
