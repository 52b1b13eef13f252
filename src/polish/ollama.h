// Clean-up through an Ollama server's generate endpoint: one non-streaming
// request with the system prompt inside the prompt, no key, and the reply's
// `response` field trimmed and cleaned of reasoning like any clean-up reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/http_client.h"
#include "common/result.h"
#include "polish/polish_env.h"
#include "polish/polish_records.h"

namespace vokra::polish {

inline constexpr std::string_view kOllamaDefaultModel = "qwen2.5:7b";

// The generate URL under a configured base: ".../api/generate" kept,
// ".../api" completed, anything else gets "/api/generate".
std::string ollama_generate_url(std::string_view api_url);

// The configured model, or the default when it is empty (spaces are kept).
std::string ollama_model(const AiProviderConfig& config);

// One non-streaming generate request without a key. A reply whose head
// arrived is an exchange (its body as it came, or empty with `body_failure`
// set when reading it failed); a failure before any head is the failure.
struct OllamaExchange {
  http::Response reply;
  std::optional<http::Failure> body_failure;
};
std::variant<OllamaExchange, http::Failure> ollama_generate(const PolishEnv& env, const std::string& url,
                                                            const std::string& model, std::string_view prompt,
                                                            milliseconds timeout);

// The transport failure as the messages quote it: its description, which
// a time-out leads with "request timed out" so it is classed as one.
std::string ollama_failure_text(const http::Failure& failure);

// The JSON of an exchange with a success status as clean-up reads it, or its
// "read_body" / "parse_json" error: clean-up and its connection test judge
// one body alike.
Result<Json> read_ollama_reply(std::string_view tag, const OllamaExchange& exchange, std::string_view key);

Result<PolishResult> ollama_polish(const CloudPolishRequest& request, const PolishEnv& env);

}  // namespace vokra::polish
