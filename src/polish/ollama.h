// Clean-up through an Ollama server's generate endpoint: one non-streaming
// request with the system prompt inside the prompt, no key, and the reply's
// `response` field trimmed (reasoning is kept: it is what the model said).
#pragma once

#include <string>
#include <string_view>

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

Result<PolishResult> ollama_polish(const CloudPolishRequest& request, const PolishEnv& env);

}  // namespace vokra::polish
