// The Latin words a Chinese text may hold: names (products, services, models,
// keyboard keys and platforms), units, codes and the parts of addresses shown as
// examples. Any other English word in a Chinese text is left untranslated.
export const LATIN_IN_CHINESE: ReadonlySet<string> = new Set(
  ('AI API ASR Alt Alt+ Alt+Esc Alt+F4 Alt+Tab Audio B Bundle C CPU ChatGPT Claude Cloud Code Codex Command Control Ctrl ' +
    'Ctrl+Alt+1 Ctrl+Alt+Delete Ctrl+Alt+Q Ctrl+C Ctrl+Esc Ctrl+V Cursor DeepSeek EN English Esc F13 F24 Fn Fun-ASR GB GLM GPU Gemini Google ' +
    'Groq HF HTTP Hz ID JSON KB Kiro LLM MB Mac Metal MiMo Microsoft Nano Nemotron Ollama Omni OpenAI OpenRouter Option Outlook Parakeet ' +
    'Q QQ Qwen3-ASR SenseVoice SSL Shift Slack Small TLS Teams Transcribe Unified V VS Vokra WebDAV WebSocket Whisper Win Windows api audio ' +
    'chat com.tinyspeck.slackmacgap completions data flash gpt http https lite macOS mini sk- slack.exe transcribe.cpp transcriptions v1 ' +
    'whisper ws ws-xxxxxxxx wss transcribe finish-task run-task session.update session.finished task-finished gzip backup.json meta.json SHA-256 ASCII xn-- IPv4 IPv6 U+ UTF-8 Zip WAV base64').split(' '),
);

// Names of more than one word whose words alone are English: the fields a
// provider's console names so ("Access Token", "App ID"), and what a
// protocol calls its parts. A generic "API Key" or "URL" is 密钥 or 地址.
const NAMES_IN_CHINESE = ['Access Token', 'App ID', 'APP Key', 'data URL'];
const NAME_AT = new RegExp(`(?<![A-Za-z])(?:${NAMES_IN_CHINESE.join('|')})(?![A-Za-z])`, 'g');

/** The Latin words of `text` that a Chinese text may not hold. */
export const latinWordsIn = (text: string, allowed: ReadonlySet<string> = LATIN_IN_CHINESE): string[] =>
  [...text.replace(NAME_AT, ' ').matchAll(/[A-Za-z][A-Za-z0-9.+#'’_-]*/g)].map((m) => m[0]).filter((word) => !allowed.has(word));
