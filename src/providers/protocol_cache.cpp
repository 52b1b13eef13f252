/*
 * Keeps the protocol found for an OpenAI-compatible endpoint and sorts the errors that trying one
 * can give. Entries go by a key of trimmed base URL and model, one mutex guards the map, and
 * callers reach it through AsrEnv, which can bring its own cache. The error checks look for words
 * in the lowercased text.
 */
#include "providers/protocol_cache.h"

#include <fmt/format.h>

#include "providers/asr_builders.h"
#include "providers/asr_env.h"

namespace vokra::providers {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProtocolCache::lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy made under the lock, so a later remember cannot change it.
  return it->second;
}

void ProtocolCache::remember(const std::string& key, std::string_view protocol) {
  std::lock_guard lock(mu_);
  entries_[key] = std::string(protocol);
}

ProtocolCache& process_protocol_cache() {
  static ProtocolCache cache;
  return cache;
}

// An environment with its own cache stays apart from the one the process shares.
ProtocolCache& AsrEnv::protocols() const { return cache != nullptr ? *cache : process_protocol_cache(); }

std::optional<std::string_view> manual_protocol(const Json& extra) {
  auto p = extra_string(extra, "protocol");
  if (!p) return std::nullopt;
  if (*p == "transcriptions") return kProtoTranscribe;
  if (*p == "chat") return kProtoChat;
  if (*p == "chat_standard") return kProtoChatStandard;
  return std::nullopt;
}

std::string protocol_cache_key(const Json& extra) {
  return fmt::format("{}|{}", extra_trimmed(extra, "baseUrl"), extra_trimmed(extra, "model"));
}

bool is_not_found_error(std::string_view error) {
  // The words must be lower case here, as the text is folded first.
  return contains_any(unicode_lower(error), {"404", "405", "not found", "method not allowed"});
}

bool is_auth_error(std::string_view error) {
  // A bare 401 or 403 counts only between blanks, so "14010" does not match.
  return contains_any(unicode_lower(error),
                      {"http=401", "http=403", " 401 ", " 403 ", "unauthorized", "invalid api key", "invalid_api_key",
                       "incorrect api key", "permission denied", "permission_denied"});
}

ConnectionTestResult decorate_compat_test_message(ConnectionTestResult result, std::string_view protocol) {
  if (!result.ok) return result;
  // The defaults serve kProtoTranscribe and any protocol not named below.
  std::string_view endpoint = "/audio/transcriptions";
  std::string_view note = "hotwords: not sent on this protocol";
  if (protocol == kProtoChat) {
    endpoint = "/chat/completions";
    note = "hotwords: sent as context";
  } else if (protocol == kProtoChatStandard) {
    endpoint = "/chat/completions (standard input_audio)";
    note = "hotwords: sent as context";
  }
  result.message = fmt::format("{} [{} \u00B7 {}]", result.message, endpoint, note);
  return result;
}

}  // namespace vokra::providers
