// One speech provider configuration as the client sends it with every call,
// and the readers of its free `extra` member. Nothing here trims or checks
// the credentials: each provider path decides that for itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vokra::providers {

struct AsrProviderConfig {
  std::string provider;  // exactly as given
  std::string api_key;
  std::string app_id;
  Json extra;            // any value; only an object is consulted
};

// From the record the command layer has already read (absent texts null).
AsrProviderConfig asr_config_from(const Json& record);

// The string value of `key` of `extra`, unchanged; none when `extra` is not
// an object or the value is not a string.
std::optional<std::string> extra_string(const Json& extra, std::string_view key);
// The same trimmed of white space; empty when absent.
std::string extra_trimmed(const Json& extra, std::string_view key);

// A copy with `provider` replaced.
AsrProviderConfig config_for_protocol(const AsrProviderConfig& config, std::string_view protocol);

struct CloudTranscribeRequest {
  std::string audio_b64;
  std::uint32_t sample_rate = 0;
  AsrProviderConfig asr_config;
  std::vector<std::string> hotwords;
};

CloudTranscribeRequest transcribe_request_from(const Json& record);

}  // namespace vokra::providers
