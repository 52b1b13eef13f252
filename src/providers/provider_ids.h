// The 19 speech provider ids, matched byte for byte: a different case or a
// surrounding blank makes an id unknown.
#pragma once

#include <array>
#include <string_view>

namespace vokra::providers {

inline constexpr std::array<std::string_view, 19> kSpeechProviderIds = {
    "doubao",           "doubao_v2",         "qwen",
    "aliyun",           "qwen_realtime",     "qwen_audio_stream",
    "qwen_omni",        "qwen_chat_audio",   "mimo",
    "groq_whisper",     "openai_transcribe", "openai_live_transcribe",
    "openai_compat",    "openai_compat_transcribe", "openai_chat_audio",
    "openai_chat_audio_standard", "gemini_transcribe", "gemini_live_transcribe",
    "openrouter_transcribe"};

}  // namespace vokra::providers
