// What every Doubao (Volcengine) path shares: the two credential forms and
// their headers, the service's status codes in plain words, the hotword
// context, and the log line of the service's log id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/result.h"
#include "providers/asr_config.h"

namespace vokra::providers {

struct DoubaoAuth {
  std::string app_id;  // empty: the new-console form
  std::string key;     // the API key, or the legacy access key

  bool legacy() const { return !app_id.empty(); }
  std::string_view label() const {
    return legacy() ? "app_id+access_key(legacy-console)" : "api_key(new-console)";
  }
  // Both values can travel in a header.
  bool sendable() const;
};

// The credentials, trimmed; or the name of the missing one ("API Key",
// "Access Token").
Result<DoubaoAuth> resolve_doubao_auth(const AsrProviderConfig& config);

http::Headers doubao_auth_headers(const DoubaoAuth& auth);

void log_doubao_response_logid(std::string_view text, const http::Headers& headers);

std::optional<std::string> volcengine_status_text(std::string_view code);

// {"hotwords":[{"word":..},..]} of the trimmed, de-duplicated hotwords.
std::optional<std::string> doubao_hotword_context(const std::vector<std::string>& hotwords);

}  // namespace vokra::providers
