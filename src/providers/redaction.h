// Credentials out of provider texts. Services echo what they were sent
// ("Incorrect API key provided: sk-…", a proxy quoting the Authorization
// header), so every remote or user-supplied text passes through here before
// it reaches a log line, an error string or a page.
#pragma once

#include <string>
#include <string_view>

namespace vokra::providers {

inline constexpr std::string_view kRedacted = "***";

// Keys shorter than this are not searched for: a short "key" (a placeholder
// such as "none") would blank ordinary words all over a message.
inline constexpr std::size_t kMinRedactedKeyLength = 8;

// `text` with the configured `key` (trimmed; also when an excerpt cut it
// short right before "…") and every "Bearer <token>" and "sk-<token>" shape
// replaced by "***". Never fails; a text without secrets comes back equal.
std::string redact_secrets(std::string_view text, std::string_view key);

}  // namespace vokra::providers
