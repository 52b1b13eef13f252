/*
 * Works out where each HTTP speech request goes, which model it names and what its body holds,
 * without sending anything. A provider name first becomes a profile; the URL and model functions
 * then combine that profile with the user's `extra` settings, and the body builders take the
 * chosen model, the audio and the optional language. The remaining functions prepare hotwords for
 * sending and comparing, and turn usage figures into log text. No state is kept between calls, so
 * the results depend on the arguments alone.
 */
#include "providers/asr_builders.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "common/base64.h"
#include "common/text.h"
#include "providers/provider_log.h"

namespace vokra::providers {
namespace {

// Appends one code point as one to four bytes and expects a valid scalar value. U+4E2D takes the
// three-byte branch: 0xE0|4, 0x80|0x38, 0x80|0x2D, which is E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Holds ASCII and Chinese punctuation that can stand between listed words. White space is not in
// the list, so normalize_for_echo tests for it separately.
bool is_hotword_separator(char32_t c) {
  switch (c) {
    case U'\u3001': case U',': case U'\uFF0C': case U';': case U'\uFF1B': case U'\u3002':
    case U'.': case U'\u00B7': case U'/': case U'|': case U'\\':
      return true;
    default:
      return false;
  }
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The address with its trailing slashes gone and `path` after it, unless it
// already ends with that path (a user who pasted the whole URL).
std::string with_path(std::string_view base, std::string_view path) {
  std::string url = strip_trailing_slashes(base);
  // This check runs after the slashes are gone, so ".../audio/transcriptions/" is recognised as
  // complete too and does not get the path twice.
  if (url.ends_with(path)) return url;
  return url + std::string(path);
}

// "https://relay/v1beta" and ".../v1" end in an API version; "https://relay"
// and "https://v1.example" do not.
bool ends_with_version(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t path_from = scheme == std::string_view::npos ? 0 : url.find('/', scheme + 3);
  const auto slash = url.rfind('/');
  if (path_from == std::string_view::npos || slash == std::string_view::npos || slash < path_from) return false;
  const std::string_view segment = url.substr(slash + 1);
  // The size test must come first, since the next two read segment[0] and segment[1]; a trailing
  // slash would leave the segment empty.
  return segment.size() >= 2 && segment[0] == 'v' && segment[1] >= '0' && segment[1] <= '9' &&
         std::all_of(segment.begin(), segment.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

// A saved model that is missing, blank or not a string counts as not set, because extra_trimmed
// answers all three with an empty text.
std::string model_or(const AsrProviderConfig& config, std::string_view fallback) {
  std::string m = extra_trimmed(config.extra, "model");
  return m.empty() ? std::string(fallback) : m;
}

}  // namespace

// Maps one code point to one code point, so neighbouring letters have no influence on the result.
// The text is decoded and encoded again because a lower-case form can need a different number of
// bytes.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text::next_char(text, i);
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

// The four flags are, in order, model_override, base_url_override, compat_endpoint and
// retry_without_prompt. A provider not named here gets the Groq profile, so a new provider needs
// its own branch before the last return.
TranscriptionsProfile transcriptions_profile(std::string_view provider, const AsrEndpoints& endpoints) {
  const std::string openai = endpoints.openai + "/v1/audio/transcriptions";
  if (provider == "openai_transcribe") return {openai, "gpt-transcribe", "openai/asr", true, true, false, false};
  if (provider == "openai_live_transcribe") {
    // Both overrides are off: the saved "model" of this provider is the one openai_live_model
    // reads for the live connection, so this request keeps to its fixed model and address.
    return {openai, "gpt-transcribe", "openai/asr-fallback", false, false, false, false};
  }
  if (provider == "openai_compat_transcribe") return {"", "whisper-1", "openai-compat/asr", true, true, true, true};
  return {endpoints.groq + "/openai/v1/audio/transcriptions", "whisper-large-v3-turbo", "groq/asr", true, true, false,
          false};
}

// Both openai_chat_audio ids have no default base and require a saved one; any other provider
// falls back to DashScope, where a saved address is optional. The default base stops before
// "/chat/completions", which chat_audio_url adds.
ChatAudioProfile chat_audio_profile(std::string_view provider, const AsrEndpoints& endpoints) {
  if (provider == "openai_chat_audio" || provider == "openai_chat_audio_standard") {
    return {"", "qwen3-asr-flash", "openai-chat-audio/asr", true, true};
  }
  return {endpoints.dashscope + "/compatible-mode/v1", "qwen3.8-omni-flash", "qwen/chat-audio", true, false};
}

std::string transcriptions_model(const AsrProviderConfig& config, const TranscriptionsProfile& profile) {
  return profile.model_override ? model_or(config, profile.default_model) : std::string(profile.default_model);
}

// A saved address wins when the profile allows it. Without one, a compat profile has no default to
// fall back on and ends in an error, while the others use their complete default_url, to which no
// path is added.
Result<std::string> transcriptions_url(const AsrProviderConfig& config, const TranscriptionsProfile& profile) {
  const std::string base = extra_trimmed(config.extra, "baseUrl");
  if (profile.base_url_override && !base.empty()) return with_path(base, "/audio/transcriptions");
  if (profile.compat_endpoint) {
    return err(provider_error(profile.tag, "missing_base_url", "No endpoint address configured for this service",
                              config.api_key));
  }
  return profile.default_url;
}

// Produces the multipart fields, the audio first. An unset language leaves its field out
// altogether instead of sending an empty value, and with_prompt set to false gives the same form
// without the punctuation hint.
std::vector<http::FormPart> build_transcriptions_form(std::string wav, std::string_view model,
                                                      const std::optional<std::string>& language, bool with_prompt) {
  std::vector<http::FormPart> parts;
  parts.push_back({"file", std::move(wav), std::string("audio.wav"), std::string("audio/wav")});
  parts.push_back({"model", std::string(model), std::nullopt, std::nullopt});
  parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
  if (with_prompt) parts.push_back({"prompt", std::string(kPunctuationHint), std::nullopt, std::nullopt});
  if (language) parts.push_back({"language", *language, std::nullopt, std::nullopt});
  return parts;
}

std::string chat_audio_model(const AsrProviderConfig& config, std::string_view default_model) {
  return model_or(config, default_model);
}

std::string chat_completions_url(std::string_view base) {
  std::string url = strip_trailing_slashes(text::trim(base));
  if (url.ends_with("/chat/completions")) return url;
  return url + "/chat/completions";
}

Result<std::string> chat_audio_url(const AsrProviderConfig& config, const ChatAudioProfile& profile) {
  const std::string base = extra_trimmed(config.extra, "baseUrl");
  if (profile.base_url_override && !base.empty()) return chat_completions_url(base);
  if (!profile.base_url_required) return chat_completions_url(profile.default_base);
  return err(provider_error(profile.tag, "missing_base_url", "No endpoint address configured for this service",
                            config.api_key));
}

// Builds either of two dialects. The standard one carries bare base64 beside a format name and has
// no language field; the other carries a data URL as a plain string and puts the language into
// asr_options.
Json build_chat_audio_request(std::string_view model, std::string_view wav_b64, const std::optional<std::string>& system,
                              const std::optional<std::string>& language, bool standard) {
  const std::string b64(wav_b64);
  Json audio;
  if (standard) {
    audio = Json::object();
    audio["data"] = b64;
    audio["format"] = "wav";
  } else {
    audio = "data:audio/wav;base64," + b64;
  }
  std::optional<std::string> system_text = system;
  // The standard dialect can only state the language in words, so it is added to the system text.
  // Without a caller's text the default instruction goes in front, since the language sentence
  // alone would not tell the model to transcribe. With neither a language nor a system text, no
  // system message is sent.
  if (standard && language) {
    system_text = fmt::format("{}\n\n音频的语言代码是 {}，按这个语言转写。",
                              system ? *system : std::string(kDefaultInstruction), *language);
  }
  Json messages = Json::array();
  if (system_text) {
    Json part = Json::object();
    part["text"] = *system_text;
    part["type"] = "text";
    Json msg = Json::object();
    msg["content"] = Json::array({part});
    msg["role"] = "system";
    messages.push_back(std::move(msg));
  }
  Json part = Json::object();
  part["input_audio"] = std::move(audio);
  part["type"] = "input_audio";
  Json user = Json::object();
  user["content"] = Json::array({part});
  user["role"] = "user";
  messages.push_back(std::move(user));

  Json body = Json::object();
  // The doubled braces make an object with one member, as in {"language":"zh"}, not an array of
  // two texts.
  if (!standard && language) body["asr_options"] = Json{{"language", *language}};
  body["messages"] = std::move(messages);
  body["model"] = std::string(model);
  return body;
}

// Here the data URL sits inside an input_audio object, unlike the plain string of the non-standard
// chat dialect. The language is not optional, so the caller has to settle on a value, and the
// model is fixed.
Json build_mimo_request(std::string_view audio_data_url, std::string_view language) {
  Json input_audio = Json::object();
  input_audio["data"] = std::string(audio_data_url);
  Json part = Json::object();
  part["input_audio"] = std::move(input_audio);
  part["type"] = "input_audio";
  Json msg = Json::object();
  msg["content"] = Json::array({part});
  msg["role"] = "user";
  Json body = Json::object();
  body["asr_options"] = Json{{"language", std::string(language)}};
  body["messages"] = Json::array({msg});
  body["model"] = "mimo-v2.5-asr";
  return body;
}

// The audio must be bare base64, without a data URL prefix, because the separate format member
// names its type.
Json openrouter_request_body(std::string_view model, std::string wav_b64, const std::optional<std::string>& language) {
  Json input_audio = Json::object();
  input_audio["data"] = std::move(wav_b64);
  input_audio["format"] = "wav";
  Json body = Json::object();
  body["input_audio"] = std::move(input_audio);
  if (language) body["language"] = *language;
  body["model"] = std::string(model);
  body["response_format"] = "json";
  body["temperature"] = 0;
  return body;
}

// The instruction and the audio are two parts of a single user message, the instruction first.
Json gemini_request_body(std::string_view instruction, std::string wav_b64) {
  Json inline_data = Json::object();
  inline_data["data"] = std::move(wav_b64);
  inline_data["mime_type"] = "audio/wav";
  Json text_part = Json::object();
  text_part["text"] = std::string(instruction);
  Json audio_part = Json::object();
  audio_part["inline_data"] = std::move(inline_data);
  Json content = Json::object();
  content["parts"] = Json::array({text_part, audio_part});
  content["role"] = "user";
  Json body = Json::object();
  body["contents"] = Json::array({content});
  body["generationConfig"] = Json{{"temperature", 0}};
  return body;
}

std::string gemini_url(const AsrProviderConfig& config, const AsrEndpoints& endpoints, std::string_view model) {
  // The model can be a user setting, so it is encoded to remain one path segment: a slash in it
  // becomes %2F.
  const std::string method = fmt::format("/models/{}:generateContent", percent_encode(model));
  // The live id's buffered path has no address of its own to honour.
  const std::string base =
      config.provider == "gemini_transcribe" ? strip_trailing_slashes(extra_trimmed(config.extra, "baseUrl")) : "";
  if (base.empty()) return endpoints.gemini + "/v1beta" + method;
  return ends_with_version(base) ? base + method : base + "/v1beta" + method;
}

std::string openrouter_url(const AsrProviderConfig& config, const AsrEndpoints& endpoints) {
  const std::string base = extra_trimmed(config.extra, "baseUrl");
  if (base.empty()) return endpoints.openrouter + "/api/v1/audio/transcriptions";
  return with_path(base, "/audio/transcriptions");
}

std::string gemini_model(const AsrProviderConfig& config) {
  // For the live provider the saved "model" names the live model, read by gemini_live_model, so
  // the one-shot request must not pick it up.
  if (config.provider == "gemini_live_transcribe") return "gemini-3.5-transcribe";
  return model_or(config, "gemini-3.5-transcribe");
}
std::string gemini_live_model(const AsrProviderConfig& config) { return model_or(config, "gemini-3.5-transcribe-live"); }
std::string openai_live_model(const AsrProviderConfig& config) { return model_or(config, "gpt-live-transcribe"); }
std::string openrouter_model(const AsrProviderConfig& config) { return model_or(config, "openai/gpt-transcribe"); }

std::string shortest_decimal(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // Whole numbers are printed directly, so 120.0 gives "120". The limit keeps the cast inside the
  // range of long long, which ends near 9.2e18; larger values go through the digit path below.
  if (v == std::floor(v) && std::fabs(v) < 1e18) return fmt::format("{}", static_cast<long long>(v));
  // The shortest round-trip digits, then placed without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.0004 arrives as "4e-04": the digits are "4", exp is -4 and point is -3, so three zeros
    // follow "0." and the result is "0.0004".
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Reached by whole numbers too large for the cast above: 1e20 has one digit and point 21, so
    // 20 zeros are appended.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // For 3.5 the digits are "35" and point is 1, which puts the decimal point after the "3".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

// Separates an answer without a usage member ("absent") from one whose usage holds none of the
// three numbers or is not an object ("empty"). A figure sent as text is skipped.
std::string parse_usage(const Json& answer) {
  if (!answer.is_object()) return "usage=absent";
  auto it = answer.find("usage");
  if (it == answer.end()) return "usage=absent";
  std::vector<std::string> pieces;
  if (it->is_object()) {
    for (const char* name : {"seconds", "total_tokens", "cost"}) {
      auto m = it->find(name);
      if (m != it->end() && m->is_number()) pieces.push_back(fmt::format("{}={}", name, shortest_decimal(m->get<double>())));
    }
  }
  if (pieces.empty()) return "usage=empty";
  return fmt::format("{}", fmt::join(pieces, " "));
}

std::vector<std::string> kept_hotwords(const std::vector<std::string>& hotwords) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& h : hotwords) {
    std::string t(text::trim(h));
    // The set stores a copy, which leaves `t` free to be moved into the list. The first occurrence
    // fixes the position, and the comparison is case-sensitive, so "API" and "api" both stay.
    if (t.empty() || !seen.insert(t).second) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

std::optional<std::string> join_hotwords(const std::vector<std::string>& hotwords) {
  auto kept = kept_hotwords(hotwords);
  if (kept.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(kept, " "));
}

// Makes texts comparable when they differ only in separators, spacing or case: "Foo、 Bar。" and
// "foo bar" both become "foobar".
std::string normalize_for_echo(std::string_view text) {
  std::string compact;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_char(text, i);
    if (text::is_white_space(c) || is_hotword_separator(c)) continue;
    compact.append(text.substr(start, i - start));
  }
  return unicode_lower(compact);
}

std::string percent_encode(std::string_view s) {
  std::string out;
  // The unsigned type matters: a plain char can be negative for bytes from 0x80 up, which isalnum
  // does not accept and the hex format would print with a minus sign. "中" becomes %E4%B8%AD.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Only a missing text gives nothing; an empty one still comes back as a pair of parentheses.
std::optional<std::string> fullwidth_parenthesize(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return "\uFF08" + *text + "\uFF09";
}

}  // namespace vokra::providers
