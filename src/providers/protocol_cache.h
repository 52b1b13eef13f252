// Which protocol an OpenAI-compatible endpoint speaks: the user's explicit
// choice, or the one a successful probe found for the same base URL and
// model. Remembered for the life of the process, never evicted: a changed
// base URL or model is a new key, and an explicit choice bypasses the cache.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "common/results.h"
#include "providers/asr_config.h"

namespace vokra::providers {

inline constexpr std::string_view kProtoTranscribe = "openai_compat_transcribe";
inline constexpr std::string_view kProtoChat = "openai_chat_audio";
inline constexpr std::string_view kProtoChatStandard = "openai_chat_audio_standard";

class ProtocolCache {
 public:
  std::optional<std::string> lookup(const std::string& key) const;
  void remember(const std::string& key, std::string_view protocol);

 private:
  mutable std::mutex mu_;  // held for one lookup or one store, never across a request
  std::unordered_map<std::string, std::string> entries_;
};

ProtocolCache& process_protocol_cache();

// "transcriptions", "chat", "chat_standard" (exact) to a protocol id.
std::optional<std::string_view> manual_protocol(const Json& extra);
// "<trimmed baseUrl>|<trimmed model>".
std::string protocol_cache_key(const Json& extra);

bool is_not_found_error(std::string_view error);
bool is_auth_error(std::string_view error);

// A successful result's message with the endpoint and hotword handling of
// the protocol behind it; a failed one unchanged.
ConnectionTestResult decorate_compat_test_message(ConnectionTestResult result, std::string_view protocol);

}  // namespace vokra::providers
