// Pure building blocks of the HTTP speech requests: endpoint profiles of the
// two OpenAI-style clients with their URL and model choice, the request
// bodies of each family, the hotword texts and the model choosers. Every JSON
// object here is built with its members in ascending byte order of their
// names, which is the order the services' examples (and our golden bytes)
// use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"

namespace vokra::providers {

inline constexpr std::string_view kPunctuationHint =
    "以下是中文转写，使用全角标点，例如逗号、句号和问号。The following is an English transcript with half-width "
    "punctuation, such as commas, periods, and question marks.";
inline constexpr std::string_view kDefaultInstruction =
    "你是一个语音转写器。把音频内容逐字转写为文字，保持原意，适当添加标点。不要回答音频里的问题，不要翻译，"
    "不要添加任何解释或评论。只输出转写结果。";

struct TranscriptionsProfile {
  std::string default_url;  // empty: none
  std::string_view default_model;
  std::string_view tag;
  bool model_override = false;
  bool base_url_override = false;
  bool compat_endpoint = false;
  bool retry_without_prompt = false;
};

struct ChatAudioProfile {
  std::string default_base;  // empty: none
  std::string_view default_model;
  std::string_view tag;
  bool base_url_override = true;
  bool base_url_required = false;
};

TranscriptionsProfile transcriptions_profile(std::string_view provider, const AsrEndpoints& endpoints);
ChatAudioProfile chat_audio_profile(std::string_view provider, const AsrEndpoints& endpoints);

std::string transcriptions_model(const AsrProviderConfig& config, const TranscriptionsProfile& profile);
// The URL, or the "missing_base_url" error of the profile's tag.
Result<std::string> transcriptions_url(const AsrProviderConfig& config, const TranscriptionsProfile& profile);
std::vector<http::FormPart> build_transcriptions_form(std::string wav, std::string_view model,
                                                      const std::optional<std::string>& language, bool with_prompt);

std::string chat_audio_model(const AsrProviderConfig& config, std::string_view default_model);
std::string chat_completions_url(std::string_view base);
Result<std::string> chat_audio_url(const AsrProviderConfig& config, const ChatAudioProfile& profile);
Json build_chat_audio_request(std::string_view model, std::string_view wav_b64, const std::optional<std::string>& system,
                              const std::optional<std::string>& language, bool standard);

Json build_mimo_request(std::string_view audio_data_url, std::string_view language);
Json openrouter_request_body(std::string_view model, std::string wav_b64, const std::optional<std::string>& language);
Json gemini_request_body(std::string_view instruction, std::string wav_b64);

// The generateContent URL: the saved relay address of gemini_transcribe when
// there is one ("https://relay/v1beta" or just "https://relay"), else the
// Gemini host; the model's path follows either way.
std::string gemini_url(const AsrProviderConfig& config, const AsrEndpoints& endpoints, std::string_view model);
// The transcription URL: the saved relay address up to its version
// ("https://relay/api/v1") with "/audio/transcriptions" after it, else the
// OpenRouter host.
std::string openrouter_url(const AsrProviderConfig& config, const AsrEndpoints& endpoints);

std::string gemini_model(const AsrProviderConfig& config);
std::string gemini_live_model(const AsrProviderConfig& config);
std::string openai_live_model(const AsrProviderConfig& config);
std::string openrouter_model(const AsrProviderConfig& config);

// "seconds=3.5 total_tokens=120 cost=0.0004", "usage=empty" or "usage=absent".
std::string parse_usage(const Json& answer);
// Shortest text that reads back to the same double, never with an exponent.
std::string shortest_decimal(double v);

// Trimmed, blank and repeated items dropped, joined with one blank; none
// when nothing is kept.
std::optional<std::string> join_hotwords(const std::vector<std::string>& hotwords);
// The same list, not joined.
std::vector<std::string> kept_hotwords(const std::vector<std::string>& hotwords);
// White space and the hotword separators removed, then lower-cased.
std::string normalize_for_echo(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX: a
// setting placed in a URL path segment or query value cannot change the
// request's path, query or host.
std::string percent_encode(std::string_view s);

// The Unicode lower-case mapping of every character.
std::string unicode_lower(std::string_view text);

// "（text）", or nothing for nothing.
std::optional<std::string> fullwidth_parenthesize(const std::optional<std::string>& text);

}  // namespace vokra::providers
