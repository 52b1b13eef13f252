// Secrets out of what leaves the machine in a diagnostics report.
//
// A value is masked whole ("***"): keeping its first and last characters
// would hand out a fifth of a short key. Keys are matched without regard to
// case or to "_", "-" and "." between their words.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace vokra::diagnostics {

inline constexpr std::string_view kMasked = "***";

// Whether a setting or member name looks like it holds a secret.
bool is_secret_key(std::string_view key);

// Every non-empty string under a secret-looking key, at any depth, becomes
// "***"; other values are kept.
Json mask_settings(const Json& value);

// Secret-looking assignments in free text (api_key=..., "token": "...",
// Authorization: Bearer ...) with their values masked.
std::string mask_secrets_in_text(std::string_view text);

}  // namespace vokra::diagnostics
