// What a dictation ends with: the recogniser's text, the cleaned text and
// where each came from. The recorder hands it to the insertion step and the
// history.

export interface FinalResult {
  asrText: string;
  llmText: string;
  asrMs: number;
  llmMs: number;
  durationSec: number;
  asrEngine?: string;
  asrModel?: string;
  contextApplied?: boolean;
  aiSource?: string;
  aiStatus?: string;
  aiProvider?: string;
  aiModel?: string;
}
