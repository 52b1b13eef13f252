// Credentials out of provider texts. Services echo what they were sent
// ("Incorrect API key provided: sk-…", a proxy quoting the Authorization
// header), so every remote or user-supplied text passes through here before
// it reaches a log line, an error string or a page.
#pragma once

#include <string>
#include <string_view>

namespace vokra::providers {

inline constexpr std::string_view kRedacted = "***";

// Keys shorter than this are found as whole words only (secrets::redact):
// a short "key" (a placeholder such as "none") must not blank parts of words.
inline constexpr std::size_t kMinRedactedKeyLength = 8;

// `text` without the configured `key` nor any credential the process was
// given (secrets::redact: whole, JSON-escaped, masked or cut short right
// before "…"), and with every "Bearer <token>" and "sk-<token>" shape
// replaced by "***". Never fails; a text without secrets comes back equal.
std::string redact_secrets(std::string_view text, std::string_view key);

}  // namespace vokra::providers
