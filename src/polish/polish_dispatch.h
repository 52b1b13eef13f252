// The single entry of text polishing: picks the path by provider id, answers
// a blank transcript at once, and runs the OpenAI-compatible path (chat
// completions with reasoning switched off and the reply cleaned) or the
// Ollama path. A reply with nothing usable falls back to the input text.
#pragma once

#include <string_view>

#include "common/result.h"
#include "polish/polish_env.h"
#include "polish/polish_records.h"

namespace vokra::polish {

// The OpenAI-compatible ids; "ollama" is the only other one served.
bool is_openai_compatible_provider(std::string_view id);
bool is_known_polish_provider(std::string_view id);

// The message of the error for a key that cannot travel in a header.
inline constexpr std::string_view kUnsendableKeyMessage =
    "The API key contains a line break or another control character and cannot be sent; enter it again in Settings";

// The cleaned text and the model's milliseconds, or a "vokra_error:" string.
Result<PolishResult> registry_polish(const CloudPolishRequest& request, const PolishEnv& env);

}  // namespace vokra::polish
