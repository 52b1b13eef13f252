// Which value a stored setting's control shows when the page's reads and the
// user's writes cross. The store applies commands in the order they were
// sent, so a read sent after a write already holds it, and a read sent
// before a write the store accepted is older than that write, however late
// its answer lands. The control shows the newest of them in that order: a
// write still on its way, else the newest value known to be stored. A write
// the store refused counts for nothing, so what was stored before shows
// again (or, when nothing is known yet, a read still on its way may fill it).
//
// Every control that shows a stored value and lets the user change it asks
// here, whether it lives in a page (`useStoredValue`) or in a module that
// outlives pages (the theme, the interface language).

export class StoredChoice<T> {
  /** Writes sent so far; a read's ticket is this count when it was sent. */
  private sent = 0;
  private readonly pending = new Map<number, T>();
  /** The newest value known to be stored, and where it falls in the store's order. */
  private stored: { value: T; order: number } | null = null;

  /** Call as a read is sent; hand the ticket to `readArrived` with its answer. */
  readSent(): number {
    return this.sent;
  }

  readArrived(ticket: number, value: T): void {
    // After every write sent before it, before every write sent after it;
    // of two reads between the same writes, the one answered last.
    this.know(value, ticket + 0.5, true);
  }

  /**
   * A stored value told without being asked for (the store's own word once
   * a key's writes have landed): newer than every answered write, older
   * than every write still waiting for its answer.
   */
  storedBeforePending(value: T): void {
    let oldest = this.sent + 1;
    for (const id of this.pending.keys()) oldest = Math.min(oldest, id);
    this.know(value, oldest - 0.5, true);
  }

  /** Call as a write is sent; hand the id to `writeSettled`. */
  writeSent(value: T): number {
    this.sent += 1;
    this.pending.set(this.sent, value);
    return this.sent;
  }

  writeSettled(id: number, accepted: boolean): void {
    if (!this.pending.has(id)) return;
    const value = this.pending.get(id) as T;
    this.pending.delete(id);
    if (accepted) this.know(value, id);
  }

  /** Whether no write was sent after this one (or after this read's ticket). */
  isNewest(idOrTicket: number): boolean {
    return idOrTicket === this.sent;
  }

  /** What the control shows; null while nothing is read or chosen. */
  shown(): T | null {
    let newest = 0;
    for (const id of this.pending.keys()) newest = Math.max(newest, id);
    if (this.stored && this.stored.order > newest) return this.stored.value;
    if (newest > 0) return this.pending.get(newest) as T;
    return null;
  }

  private know(value: T, order: number, orEqual = false): void {
    if (this.stored === null || order > this.stored.order || (orEqual && order === this.stored.order)) this.stored = { value, order };
  }
}
