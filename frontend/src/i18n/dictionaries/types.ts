/** One text in both languages: Simplified Chinese first, then English. */
export type Entry = readonly [zhCN: string, en: string];

/** The texts of one group, keyed by what follows the group's prefix. */
export type Group = Readonly<Record<string, Entry>>;
