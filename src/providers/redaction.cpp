#include "providers/redaction.h"

#include "common/secrets.h"
#include "common/text.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
// A key cut this short by an excerpt says little; anything longer is removed.
constexpr std::size_t kMinCutKeyPrefix = 4;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters of an API key or bearer token (base64, base64url, JWT dots).
bool is_token_char(char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=' || c == '*';
}

// A key that an excerpt cut off: the text right before each "…" ends with
// the key's first characters. The text is copied once, not shifted at each
// find: a peer's text of many finds costs its length.
void redact_cut_key(std::string& s, std::string_view key) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t mark = s.find(kEllipsis); mark != std::string::npos; mark = s.find(kEllipsis, mark + 1)) {
    for (std::size_t n = std::min(key.size() - 1, mark - copied); n >= kMinCutKeyPrefix; --n) {
      if (s.compare(mark - n, n, key.substr(0, n)) == 0) {
        out.append(s, copied, mark - n - copied);
        out += kRedacted;
        copied = mark;
        break;
      }
    }
  }
  if (copied == 0) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

// A token that runs into the "…" of a cut: what is left of it says
// nothing of how long it was, so it is taken as the credential it may be.
bool cut_at(const std::string& s, std::size_t end) { return s.compare(end, kEllipsis.size(), kEllipsis) == 0; }

// "sk-" at the start of a word followed by at least four token characters,
// or by any cut short.
void redact_sk_tokens(std::string& s) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = s.find("sk-"); at != std::string::npos; at = s.find("sk-", at + 1)) {
    if (at < copied || (at > 0 && (is_alnum(s[at - 1]) || s[at - 1] == '_' || s[at - 1] == '-'))) continue;
    std::size_t end = at + 3;
    while (end < s.size() && is_token_char(s[end])) ++end;
    if (end - (at + 3) < 4 && !(end > at + 3 && cut_at(s, end))) continue;
    out.append(s, copied, at + 3 - copied);
    out += kRedacted;
    copied = end;
  }
  if (copied == 0) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

// "Bearer" (any letter case) and blanks, then a token that looks like a
// credential: with a digit, or long, or cut short. "Bearer token required"
// stays readable.
void redact_bearer_tokens(std::string& s) {
  const std::string folded = text::ascii_lower(s);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = folded.find("bearer"); at != std::string::npos; at = folded.find("bearer", at + 1)) {
    std::size_t start = at + 6;
    if (start >= s.size() || (s[start] != ' ' && s[start] != '\t')) continue;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
    std::size_t end = start;
    bool digit = false;
    for (; end < s.size() && is_token_char(s[end]); ++end) {
      if (is_digit(s[end])) digit = true;
    }
    const std::size_t length = end - start;
    if (length == 0 || !(digit || length >= 20 || cut_at(s, end)) || start < copied) continue;
    out.append(s, copied, start - copied);
    out += kRedacted;
    copied = end;
  }
  if (copied == 0) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string redact_secrets(std::string_view text, std::string_view key) {
  // Every credential the process was given, this call's key too, in every
  // echoed shape; then the shapes that look like credentials of any source.
  std::string s = secrets::redact(text, {std::string(key)});
  const std::string_view k = text::trim(key);
  if (k.size() >= kMinRedactedKeyLength) redact_cut_key(s, k);
  redact_sk_tokens(s);
  redact_bearer_tokens(s);
  return s;
}

}  // namespace vokra::providers
