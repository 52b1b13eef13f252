// The language-model connection test: one small request along the road
// clean-up takes (the chat call with its reasoning switches, or Ollama's
// generate endpoint), asking for "OK". Any success status passes; the reply
// is shown as the model gave it. Failures are results with ok false; only an
// unknown provider id is an error of the command.
#pragma once

#include "common/result.h"
#include "common/results.h"
#include "polish/polish_env.h"
#include "polish/polish_records.h"

namespace vokra::polish {

inline constexpr std::string_view kTestInstruction = "Reply with OK only. Do not output anything else.";
inline constexpr std::string_view kTestUserMessage = "Connection test";

Result<ConnectionTestResult> registry_test_ai(const AiProviderConfig& config, const PolishEnv& env);

}  // namespace vokra::polish
