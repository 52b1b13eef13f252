// The records of text polishing as the bodies use them, built from the
// normalised values the argument reader produced (see main/records.cpp and
// context/text_context.h for their field rules: which may be absent, which
// refuse null, the aliases).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "context/snapshot.h"

namespace vokra::polish {

struct AiProviderConfig {
  std::string provider;
  std::string api_url;
  std::string api_key;
  std::string model;
  Json extra;  // nothing in polishing reads it
};

// The text around the caret captured when the recording started.
using TextContext = context::TextContext;

struct CloudPolishRequest {
  std::string text;
  AiProviderConfig ai_config;
  std::optional<std::string> system_prompt;  // none: the default prompt; "" is a prompt
  std::optional<TextContext> text_context;
};

// Why the answer is the input text rather than the model's reply. The
// client must know: a selection edit without a usable reply leaves the
// selection alone instead of pasting the spoken instruction over it.
inline constexpr std::string_view kFallbackNoContent = "no_content";          // no reply text, or an empty one
inline constexpr std::string_view kFallbackReasoningOnly = "reasoning_only";  // nothing left once reasoning is removed
inline constexpr std::string_view kFallbackCutOff = "cut_off";                // stopped at the model's token limit

struct PolishResult {
  std::string text;
  std::uint64_t elapsed_ms = 0;
  std::string fallback;  // empty: `text` is the model's reply (or "" for a blank input)
};

AiProviderConfig ai_provider_config_from(const Json& record);
CloudPolishRequest cloud_polish_request_from(const Json& record);

// {"text", "elapsed_ms"}, and "fallback" with its reason when the text is
// the input given back.
Json to_json(const PolishResult& r);

}  // namespace vokra::polish
