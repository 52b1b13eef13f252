import type { Group } from '../types';

// The speech services as the native layer names them in its failures.
export const serviceName = {
  qwenAsr: ['千问语音识别', 'Qwen ASR'],
  qwenOmni: ['千问 Omni', 'Qwen-Omni'],
  openRouter: ['OpenRouter 语音识别', 'OpenRouter'],
  geminiTranscription: ['Gemini 语音转写', 'Gemini transcription'],
  geminiLive: ['Gemini 实时转写', 'Gemini live transcription'],
  openaiTranscription: ['OpenAI 语音转写', 'OpenAI transcription'],
} satisfies Group;
