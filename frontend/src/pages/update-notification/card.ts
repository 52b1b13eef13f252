// The notification page's rules, apart from React: which snapshot to keep
// and what the card says.

export interface CardData {
  version: string;
  currentVersion: string;
  theme: string;
  locale: string;
  installing: boolean;
  installFailed: boolean;
}

export interface Snapshot {
  revision: number;
  data: CardData | null;
}

/** A late or repeated snapshot must not undo a newer one; an equal revision is taken. */
export function newer(current: Snapshot, next: unknown): Snapshot {
  const candidate = next as Partial<Snapshot> | null;
  if (!candidate || typeof candidate.revision !== 'number' || candidate.revision < current.revision) return current;
  return { revision: candidate.revision, data: (candidate.data as CardData | null | undefined) ?? null };
}

export const CARD_WIDTH = 204;
