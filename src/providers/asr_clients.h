// The one-shot provider paths and their connection tests. Every path takes
// the whole request and answers a transcript (possibly empty) with its
// elapsed milliseconds, or a "vokra_error:" string; every test answers a
// ConnectionTestResult, failures included.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/results.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"

namespace vokra::providers {

using PathResult = Result<TranscribeResult>;
using TestResult = Result<ConnectionTestResult>;

// OpenAI-style /audio/transcriptions (groq_whisper, openai_transcribe,
// openai_live_transcribe, openai_compat_transcribe).
PathResult transcriptions_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult transcriptions_test(const AsrProviderConfig& config, const AsrEnv& env);

// Chat completions with audio input (qwen_chat_audio, openai_chat_audio,
// openai_chat_audio_standard).
PathResult chat_audio_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult chat_audio_test(const AsrProviderConfig& config, const AsrEnv& env);

// openai_compat: the manual, remembered or probed protocol.
PathResult compat_choice_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult compat_choice_test(const AsrProviderConfig& config, const AsrEnv& env);

// DashScope multimodal generation (qwen, aliyun).
PathResult qwen_flash_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult qwen_flash_test(const AsrProviderConfig& config, const AsrEnv& env);
// The transcript, or empty when it only reads the hotwords back.
std::string strip_hotword_echo(const std::string& transcript, const std::vector<std::string>& hotwords);

// Doubao flash over HTTP (doubao).
PathResult doubao_flash_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult doubao_flash_test(const AsrProviderConfig& config, const AsrEnv& env);

PathResult mimo_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult mimo_test(const AsrProviderConfig& config, const AsrEnv& env);

// gemini_transcribe and gemini_live_transcribe (one-shot).
PathResult gemini_asr_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult gemini_asr_test(const AsrProviderConfig& config, const AsrEnv& env);

PathResult openrouter_asr_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
TestResult openrouter_asr_test(const AsrProviderConfig& config, const AsrEnv& env);

}  // namespace vokra::providers
