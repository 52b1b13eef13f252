// What the polishing paths take from outside, in one record so tests can
// replace it: the HTTP client, the time limits, the host names the
// reasoning rules recognise, and the reasoning-parameter cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/http_client.h"
#include "common/json.h"

namespace vokra::polish {

using std::chrono::milliseconds;

struct PolishTimings {
  milliseconds chat_polish{60'000};      // OpenAI-compatible clean-up request
  milliseconds ollama_polish{90'000};    // Ollama clean-up request
  milliseconds connection_test{30'000};  // either route's connection test
};

// Hosts whose reasoning switch is known. The two Azure entries are endings:
// their leading dot is part of them, so the bare domain does not match.
struct ReasoningHosts {
  std::string openai_api = "api.openai.com";
  std::string zhipu_open_platform = "open.bigmodel.cn";
  std::string azure_openai_suffix = ".openai.azure.com";
  std::string azure_cognitive_suffix = ".cognitiveservices.azure.com";
};

// Which reasoning parameters a host and model accepted after a rejection;
// none (no parameters) is a value of its own. Process-wide in use, never
// emptied; the lock is held for one lookup or one store, never across a request.
class ThinkingParamsCache {
 public:
  // Outer optional: whether there is an entry; inner: the parameters or none.
  std::optional<std::optional<Json>> lookup(const std::string& key) const;
  void store(const std::string& key, std::optional<Json> params);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::optional<Json>> entries_;
};

// Whole milliseconds from `from` to `to` on the monotonic clock; 0 when the
// clock gives no positive difference.
inline std::uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto d = std::chrono::duration_cast<milliseconds>(to - from).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

struct PolishEnv {
  const http::Client* client = nullptr;  // null: the shared client
  PolishTimings timings;
  ReasoningHosts hosts;
  ThinkingParamsCache* cache = nullptr;  // null: the process-wide cache

  const http::Client& http() const { return client != nullptr ? *client : http::shared_client(); }
  ThinkingParamsCache& params_cache() const;
};

}  // namespace vokra::polish
