/*
 * Settles which Doubao credential form applies and turns it into request headers, and supplies the
 * log line, status texts and hotword JSON that go with such a request. Credentials are trimmed
 * once, in resolve_doubao_auth; from then on an empty app_id is what selects the single-header
 * form. The functions keep no state between calls.
 */
#include "providers/doubao_common.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"

namespace vokra::providers {

bool DoubaoAuth::sendable() const { return !unsendable(app_id) && !unsendable(key); }

// A blank key is the one failure. With app_id "123" the missing value is named "Access Token";
// with both blank it is "API Key". A blank app_id beside a key is valid.
Result<DoubaoAuth> resolve_doubao_auth(const AsrProviderConfig& config) {
  const std::string app_id(text::trim(config.app_id));
  const std::string key(text::trim(config.api_key));
  if (key.empty()) return err(app_id.empty() ? "API Key" : "Access Token");
  return DoubaoAuth{app_id, key};
}

http::Headers doubao_auth_headers(const DoubaoAuth& auth) {
  if (auth.legacy()) return {{"X-Api-App-Key", auth.app_id}, {"X-Api-Access-Key", auth.key}};
  return {{"X-Api-Key", auth.key}};
}

void log_doubao_response_logid(std::string_view text, const http::Headers& headers) {
  log::write_log_line(fmt::format("{} [doubao] {} response logid={}", log::kOriginTag, text,
                                  printable_header(headers, "X-Tt-Logid").value_or("<none>")));
}

// Exact codes must be tested before the prefixes: "45000030" gets its own quota text, while an
// unlisted "45000001" falls through to the general "45" text.
std::optional<std::string> volcengine_status_text(std::string_view code) {
  if (code == "20000003") return "The audio was classified as silence; no speech was detected";
  if (code == "45000030") {
    return "This account has not enabled the requested resource or has exhausted its quota; check the Volcengine console";
  }
  if (code == "45000002") return "The audio sent to Volcengine was empty";
  if (code == "45000081") return "Volcengine stopped waiting for the next audio packet; the connection stalled while uploading";
  if (code == "55000031") return "Volcengine is overloaded; try again later";
  if (code.size() < 2) return std::nullopt;
  if (code.starts_with("45")) return "The request was rejected; check parameters, audio format, and quota in the Volcengine console";
  if (code.starts_with("55")) return "Volcengine failed to process the request; try again later";
  return std::nullopt;
}

std::optional<std::string> doubao_hotword_context(const std::vector<std::string>& hotwords) {
  auto kept = kept_hotwords(hotwords);
  if (kept.empty()) return std::nullopt;
  Json words = Json::array();
  for (auto& w : kept) words.push_back(Json{{"word", std::move(w)}});
  return Json{{"hotwords", std::move(words)}}.dump();
}

}  // namespace vokra::providers
