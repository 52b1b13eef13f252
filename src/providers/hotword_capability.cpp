/*
 * Classifies how a provider's buffered and streaming paths carry hotwords, and renders the answer
 * as JSON. The buffered class comes from a fixed id table; for openai_compat the id looked up
 * there is the protocol set by hand or remembered in the process-wide cache. The streaming class
 * starts as a copy of the buffered one and is then overridden for providers with a streaming path.
 * Caps are set last, since they depend on both final classes.
 */
#include "providers/hotword_capability.h"

#include "providers/asr_env.h"
#include "providers/protocol_cache.h"
#include "providers/provider_ids.h"

namespace vokra::providers {
namespace {

using S = HotwordSupport;

bool any_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  for (auto i : ids) {
    if (i == id) return true;
  }
  return false;
}

// Matches whole ids, case-sensitively. An id that is in none of the lists ends as UnknownProvider,
// so a new provider has to be added here.
S buffered_by_id(std::string_view id) {
  if (any_of(id, {"doubao", "doubao_v2", "qwen", "aliyun", "qwen_realtime"})) return S::Context;
  if (id == "qwen_audio_stream") return S::Vocabulary;
  if (any_of(id, {"qwen_omni", "qwen_chat_audio", "openai_chat_audio", "openai_chat_audio_standard", "gemini_transcribe",
                  "gemini_live_transcribe"})) {
    return S::Instruction;
  }
  if (id == "openrouter_transcribe") return S::ProtocolHasNoSlot;
  if (any_of(id, {"mimo", "groq_whisper", "openai_transcribe", "openai_live_transcribe", "openai_compat_transcribe"})) {
    return S::NotWiredUp;
  }
  return S::UnknownProvider;
}

// A protocol set by hand wins over a cached one. With neither, the answer is UndecidedProtocol,
// and it can change once the cache holds an entry for this key.
S compat_buffered(const Json& extra) {
  if (auto manual = manual_protocol(extra)) return buffered_by_id(*manual);
  if (auto cached = process_protocol_cache().lookup(protocol_cache_key(extra))) return buffered_by_id(*cached);
  return S::UndecidedProtocol;
}

bool sends(S s) { return s == S::Vocabulary || s == S::Context || s == S::Instruction; }

// A missing cap is written as null, so both cap members are present in the JSON.
Json cap_json(const std::optional<unsigned>& cap) { return cap ? Json(*cap) : Json(nullptr); }

}  // namespace

std::string_view hotword_support_name(HotwordSupport s) {
  switch (s) {
    case S::Vocabulary: return "vocabulary";
    case S::Context: return "context";
    case S::Instruction: return "instruction";
    case S::ProtocolHasNoSlot: return "protocol_has_no_slot";
    case S::NotWiredUp: return "not_wired_up";
    case S::UndecidedProtocol: return "undecided_protocol";
    case S::UnknownProvider: return "unknown_provider";
  }
  return "unknown_provider";
}

HotwordCapability hotword_capability(std::string_view provider, const Json& extra) {
  HotwordCapability c;
  c.buffered = provider == "openai_compat" ? compat_buffered(extra) : buffered_by_id(provider);
  c.streaming = c.buffered;
  if (provider == "doubao_v2" || provider == "qwen_realtime") {
    c.has_streaming_path = true;
    c.streaming = S::Context;
  } else if (provider == "qwen_audio_stream" || provider == "openai_live_transcribe") {
    c.has_streaming_path = true;
    c.streaming = S::Vocabulary;
  } else if (provider == "gemini_live_transcribe") {
    c.has_streaming_path = true;
    c.streaming = S::ProtocolHasNoSlot;
  }
  if (any_of(provider, {"qwen_audio_stream", "gemini_transcribe", "gemini_live_transcribe", "openai_live_transcribe"})) {
    // A cap is given only where hotwords are really sent. openai_live_transcribe gets a streaming
    // cap but no buffered one, as its buffered class is NotWiredUp; gemini_live_transcribe gets
    // the reverse.
    if (sends(c.streaming)) c.streaming_cap = 100;
    if (sends(c.buffered)) c.buffered_cap = 100;
  }
  return c;
}

Json to_json(const HotwordCapability& c) {
  Json j = Json::object();
  j["streaming"] = std::string(hotword_support_name(c.streaming));
  j["buffered"] = std::string(hotword_support_name(c.buffered));
  j["hasStreamingPath"] = c.has_streaming_path;
  j["streamingClientCap"] = cap_json(c.streaming_cap);
  j["bufferedClientCap"] = cap_json(c.buffered_cap);
  return j;
}

Json hotword_capability_matrix() {
  Json m = Json::object();
  for (auto id : kSpeechProviderIds) m[std::string(id)] = to_json(hotword_capability(id, Json(nullptr)));
  return m;
}

}  // namespace vokra::providers
