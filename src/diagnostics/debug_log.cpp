/*
 * Turns a JSON payload into one log line and writes it. The payload's `kind` picks the layout:
 * text members are escaped before they are placed, an attached `detail` or `data` value follows as
 * compact JSON, and the finished line is capped last.
 */
#include "diagnostics/debug_log.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/log.h"
#include "common/secrets.h"
#include "common/text.h"

namespace vokra::diagnostics {

namespace {

// A missing member and one of another type are treated alike: both give the fallback, so a number
// sent as `direction` shows as "?".
std::string raw_member(const Json& obj, const char* key, const char* fallback) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

std::string str_member(const Json& obj, const char* key, const char* fallback) {
  return escape_log_text(raw_member(obj, key, fallback));
}

// An integer within the signed 64-bit range, else 0.
std::int64_t int_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Unsigned numbers are tested first because is_number_integer is true for them as well;
  // 9223372036854775808 would otherwise come out negative.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// The root locale keeps the result independent of the system's language; under Turkish rules
// "info" would get a dotted capital I.
std::string upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Compact JSON with sorted members: its escapes already keep it on one line.
std::string log_json(const Json& v) { return canonical_dump(v); }

std::string capped(std::string_view line) { return secrets::excerpt(line, kMaxDebugLineChars); }

}  // namespace

std::string debug_log_text(const Json& payload) {
  if (payload.is_object()) {
    auto kind_it = payload.find("kind");
    const std::string kind = (kind_it != payload.end() && kind_it->is_string()) ? kind_it->get<std::string>() : "";
    if (kind == "runtime") {
      // Upper-casing comes before escaping; the other way round, the \n written for a line feed
      // would become \N.
      std::string head = fmt::format("[{}] [{}] {}", escape_log_text(upper(raw_member(payload, "level", "info"))),
                                     str_member(payload, "source", ""), str_member(payload, "message", ""));
      auto detail = payload.find("detail");
      return capped(detail == payload.end() ? head : head + " " + log_json(*detail));
    }
    if (kind == "ws_message") {
      std::string head =
          fmt::format("[WS] {} {}", str_member(payload, "direction", "?"), str_member(payload, "type", "?"));
      auto data = payload.find("data");
      return capped(data == payload.end() ? head : head + " " + log_json(*data));
    }
    if (kind == "session_start") {
      return capped(fmt::format("[SESSION] start id={}", str_member(payload, "sessionId", "?")));
    }
    if (kind == "session_end") {
      return capped(fmt::format("[SESSION] end id={} duration={}ms messages={}", str_member(payload, "sessionId", "?"),
                                int_member(payload, "durationMs"), int_member(payload, "messageCount")));
    }
  }
  // Reached by values that are not objects and by objects whose kind is missing, not text or
  // unknown: they are logged whole rather than dropped.
  return capped(log_json(payload));
}

void append_debug_log(const Json& payload) { log::write_log_line(debug_log_text(payload)); }

}  // namespace vokra::diagnostics
