/*
 * Condenses an HTTP response into short texts for logs and errors. The body summary parses the
 * text leniently, lists an object's top-level keys, then walks the value recursively to pick out
 * scalar diagnostic fields. One vector, passed by reference through the walk, gathers the pieces
 * and also serves as its count limit. A body that does not parse yields only its size.
 */
#include "providers/response_summary.h"

#include <fmt/format.h>

#include <utility>

#include "common/answer_body.h"
#include "common/text.h"
#include "providers/provider_log.h"

namespace vokra::providers {
namespace {

constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxItems = 6;
constexpr std::size_t kArrayBreadth = 3;
constexpr std::size_t kValueLimit = 120;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool iequals_any(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (iequals(key, n)) return true;
  }
  return false;
}

bool visible_ascii(std::string_view v) {
  for (char ch : v) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// Ids appear in the order and spelling of this list, not the response's: a 429 with "X-Request-Id:
// abc" gives "http=429 x-request-id=abc". If the first value is rejected, a later duplicate is not
// tried.
std::string response_trace_ids(std::uint16_t status, const http::Headers& headers) {
  std::string out = fmt::format("http={}", status);
  for (std::string_view name : {"X-Tt-Logid", "x-request-id", "x-ds-trace-id", "req-id"}) {
    for (const auto& [k, v] : headers) {
      if (!iequals(k, name)) continue;
      if (visible_ascii(v)) out += fmt::format(" {}={}", name, v);
      break;  // only the first value counts
    }
  }
  return out;
}

std::string status_text(long status) { return fmt::format("{} {}", status, http::reason_phrase(status)); }

void collect_body_fields(const nlohmann::json& value, int depth, std::vector<std::string>& items) {
  // The count is tested on entry, not per field, so one object may carry it past the limit.
  // Entries the caller already put in count too: after summarize_body's size and keys, four fields
  // stop further descent.
  if (depth > kMaxDepth || items.size() >= kMaxItems) return;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size() && i < kArrayBreadth; ++i) collect_body_fields(value[i], depth + 1, items);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) {  // std::map: ascending byte order
    // Skipped before any descent, so nothing nested under these keys is reported either.
    if (iequals_any(key, {"content", "text", "transcript", "delta", "utterances"})) continue;
    const bool scalar = v.is_string() || v.is_number() || v.is_boolean();
    // Only scalars are taken: a "message" that is an object is walked instead, and its "content"
    // is then skipped.
    if (scalar && iequals_any(key, {"code", "error_code", "msg", "status", "message", "request_id", "finish_reason"})) {
      const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      if (!text.empty()) items.push_back(fmt::format("{}={}", key, log_excerpt(text, kValueLimit)));
      continue;
    }
    collect_body_fields(v, depth + 1, items);
  }
}

std::string summarize_body(std::string_view body) {
  // Any JSON value counts here, a bare one too: the line says what came,
  // not whether it was an answer.
  const std::string shown = answer_text_for_display(body);
  std::string_view rest = text::trim(shown);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto parsed = parse_json_lenient(rest);
  if (!parsed) return fmt::format("body_bytes={} (non-JSON)", body.size());
  const nlohmann::json value = *parsed;  // members sorted by key
  std::vector<std::string> items{fmt::format("body_bytes={}", body.size())};
  if (value.is_object()) {
    std::string keys;
    for (const auto& [key, v] : value.items()) {
      if (!keys.empty()) keys += ',';
      keys += key;
    }
    items.push_back(fmt::format("keys=[{}]", keys));
  }
  collect_body_fields(value, 0, items);
  return fmt::format("{}", fmt::join(items, " "));
}

}  // namespace vokra::providers
