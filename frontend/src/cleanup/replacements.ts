// The user's replacement rules: exact, case-sensitive text swaps applied in
// list order, each rule seeing the result of the rules before it.

export interface TextReplacement {
  id: string;
  from: string;
  to: string;
  enabled: boolean;
}

// The sample address ships switched off: "我的邮箱" is an ordinary phrase,
// and replacing it by an address nobody owns would corrupt dictation.
export const BUILTIN_TEXT_REPLACEMENTS: readonly TextReplacement[] = Object.freeze([
  { id: 'builtin_1', from: '安卓说话', to: '按住说话', enabled: true },
  { id: 'builtin_2', from: '我的邮箱', to: 'name@example.com', enabled: false },
  { id: 'builtin_3', from: 'pump', to: 'Prompt', enabled: true },
  { id: 'builtin_4', from: 'Cloud Code', to: 'Claude Code', enabled: true },
]);

export function builtinTextReplacements(): TextReplacement[] {
  return BUILTIN_TEXT_REPLACEMENTS.map((rule) => ({ ...rule }));
}

const isBuiltinId = (id: string) => id.startsWith('builtin_');
const isAscii = (text: string) => /^[\x00-\x7F]*$/.test(text);
const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * A stored list read back safely: items that are not rules are dropped,
 * an item repeating an earlier id is dropped (the first stays), a missing
 * `enabled` counts as on. A missing, non-list or empty list stands for the
 * built-in rules.
 */
export function normalizeTextReplacements(stored: unknown): TextReplacement[] {
  if (!Array.isArray(stored) || stored.length === 0) return builtinTextReplacements();
  const seen = new Set<string>();
  const rules: TextReplacement[] = [];
  stored.forEach((item, index) => {
    if (item === null || typeof item !== 'object') return;
    const { id, from, to, enabled } = item as Record<string, unknown>;
    if (typeof from !== 'string' || from === '') return;
    if (to !== undefined && to !== null && typeof to !== 'string') return;
    const ruleId = typeof id === 'string' && id.trim() !== '' ? id : `rule_${index}`;
    if (seen.has(ruleId)) return;
    seen.add(ruleId);
    rules.push({ id: ruleId, from, to: typeof to === 'string' ? to : '', enabled: enabled !== false });
  });
  return rules;
}

export function applyTextReplacements(text: string, rules: readonly TextReplacement[]): string {
  let out = text;
  for (const rule of rules) {
    if (!rule.enabled || typeof rule.from !== 'string' || rule.from === '') continue;
    const to = typeof rule.to === 'string' ? rule.to : '';
    if (isBuiltinId(rule.id) && isAscii(rule.from)) {
      // A shipped Latin rule must not bite inside a word: "pumpkin" stays.
      const word = new RegExp(`(?<![A-Za-z0-9_])${escapeRegExp(rule.from)}(?![A-Za-z0-9_])`, 'g');
      out = out.replace(word, () => to);
    } else {
      out = out.split(rule.from).join(to);
    }
  }
  return out;
}

const SEPARATORS = ['\t', '=>', '->', '，', ','];

/** Bulk import: one rule a line, "from" and "to" split at the earliest separator. */
export function parseReplacementLines(text: string): Array<{ from: string; to: string }> {
  const rules: Array<{ from: string; to: string }> = [];
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '').trim();
    if (line === '') continue;
    let at = -1;
    let separator = '';
    for (const candidate of SEPARATORS) {
      const index = line.indexOf(candidate);
      if (index >= 0 && (at < 0 || index < at)) {
        at = index;
        separator = candidate;
      }
    }
    const from = (at < 0 ? line : line.slice(0, at)).trim();
    const to = at < 0 ? '' : line.slice(at + separator.length).trim();
    if (from !== '') rules.push({ from, to });
  }
  return rules;
}

const randomBase36 = (count: number) =>
  Array.from({ length: count }, () => Math.floor(Math.random() * 36).toString(36)).join('');

export const newReplacementId = (now = Date.now()) => `${now.toString(36)}${randomBase36(4)}`;

/** Bulk import: an existing `from` takes the new `to`, a new one is appended switched on. */
export function importReplacementLines(
  rules: readonly TextReplacement[],
  text: string,
  now = Date.now(),
): { rules: TextReplacement[]; added: number; updated: number; parsed: number } {
  const parsed = parseReplacementLines(text);
  const out = rules.map((rule) => ({ ...rule }));
  let added = 0;
  let updated = 0;
  parsed.forEach(({ from, to }, index) => {
    const existing = out.find((rule) => rule.from === from);
    if (existing) {
      if (existing.to !== to) {
        existing.to = to;
        updated++;
      }
      return;
    }
    out.push({ id: newReplacementId(now + index), from, to, enabled: true });
    added++;
  });
  return { rules: out, added, updated, parsed: parsed.length };
}
