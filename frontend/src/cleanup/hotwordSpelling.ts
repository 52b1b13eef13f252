// Puts the user's spelling of Latin hotwords back into recogniser text
// ("openai", "Open AI" → "OpenAI").

const WORD_CHAR = '[A-Za-z0-9_]';

export function restoreHotwordSpelling(text: string, hotwords: readonly string[]): string {
  const candidates = hotwords
    .filter((word): word is string => typeof word === 'string')
    .map((word) => word.trim())
    .filter((word) => word.length >= 2 && /^[A-Za-z0-9]+$/.test(word) && /[A-Za-z]/.test(word))
    // Longest first, so "GPT4o" is restored before "GPT" could split it; sort is stable.
    .sort((a, b) => b.length - a.length);
  let out = text;
  for (const word of candidates) {
    const pattern = new RegExp(`(?<!${WORD_CHAR})${[...word].join('\\s*')}(?!${WORD_CHAR})`, 'gi');
    out = out.replace(pattern, (match) => {
      if (match === word) return match;
      // A spaced form that starts differently ("open ai") is more likely ordinary words.
      if (/\s/.test(match) && match[0] !== word[0]) return match;
      return word;
    });
  }
  return out;
}
