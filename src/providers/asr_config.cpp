/*
 * Turns the client's JSON records into typed configuration and request values.
 * transcribe_request_from reads the outer record and hands its asr_config member to
 * asr_config_from, which also registers the credentials with the secrets store. Members of the
 * wrong type are treated as missing, so reading does not report an error; later code has to notice
 * empty fields.
 */
#include "providers/asr_config.h"

#include "common/secrets.h"
#include "common/text.h"

namespace vokra::providers {
namespace {

// Missing, null and non-string values all become an empty text, and callers cannot tell them
// apart.
std::string text_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

AsrProviderConfig asr_config_from(const Json& record) {
  AsrProviderConfig c;
  if (!record.is_object()) return c;
  c.provider = text_or_empty(record, "provider");
  c.api_key = text_or_empty(record, "api_key");
  c.app_id = text_or_empty(record, "app_id");
  // Services echo what they were sent: from here on no log line, error
  // text or report carries either.
  secrets::remember(c.api_key);
  secrets::remember(c.app_id);
  auto it = record.find("extra");
  c.extra = it == record.end() ? Json(nullptr) : *it;
  return c;
}

std::optional<std::string> extra_string(const Json& extra, std::string_view key) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find(std::string(key));
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string extra_trimmed(const Json& extra, std::string_view key) {
  auto v = extra_string(extra, key);
  return v ? std::string(text::trim(*v)) : std::string();
}

// The credentials and `extra` stay as they are, so another protocol's path can run on the same
// settings.
AsrProviderConfig config_for_protocol(const AsrProviderConfig& config, std::string_view protocol) {
  AsrProviderConfig copy = config;
  copy.provider = std::string(protocol);
  return copy;
}

CloudTranscribeRequest transcribe_request_from(const Json& record) {
  CloudTranscribeRequest r;
  if (!record.is_object()) return r;
  r.audio_b64 = text_or_empty(record, "audio_b64");
  // A negative, fractional or textual rate is ignored, and sample_rate keeps its default of 0.
  if (auto it = record.find("sample_rate"); it != record.end() && it->is_number_unsigned()) {
    r.sample_rate = it->get<std::uint32_t>();
  }
  if (auto it = record.find("asr_config"); it != record.end()) r.asr_config = asr_config_from(*it);
  if (auto it = record.find("hotwords"); it != record.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (h.is_string()) r.hotwords.push_back(h.get<std::string>());
    }
  }
  return r;
}

}  // namespace vokra::providers
