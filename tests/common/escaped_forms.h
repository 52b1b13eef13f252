// The escaped forms a service may echo a key's characters in, built one
// character at a time, for the tests that check a key is masked in each.
#pragma once

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vokra::testing {

struct EscapedForm {
  const char* name;
  std::function<std::string(char)> of;
};

inline bool plain(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Each character written as `pattern` makes of its code; letters and digits
// stay plain unless `every`.
inline std::function<std::string(char)> escaped(const char* pattern, bool every) {
  return [pattern, every](char c) {
    if (!every && plain(c)) return std::string(1, c);
    return fmt::format(fmt::runtime(pattern), static_cast<int>(c));
  };
}

// A character's escape (`outer`) whose own characters are written in
// another escaper's form (`inner`), its first one too when `first`.
inline std::function<std::string(char)> spelled(const char* outer, const char* inner, bool first) {
  return [outer, inner, first](char c) {
    if (plain(c)) return std::string(1, c);
    const std::string o = fmt::format(fmt::runtime(outer), static_cast<int>(c));
    std::string out = first ? "" : o.substr(0, 1);
    for (std::size_t i = first ? 0 : 1; i < o.size(); ++i) out += fmt::format(fmt::runtime(inner), static_cast<int>(o[i]));
    return out;
  };
}

// "%%5Cu0032B": a percent escape whose first digit is a JSON escape,
// itself percent-encoded.
inline std::string percent_first_digit_as_json_escape(char c) {
  if (plain(c)) return std::string(1, c);
  const std::string hex = fmt::format("{:02X}", static_cast<int>(c));
  return fmt::format("%%5Cu{:04x}{}", static_cast<int>(hex[0]), hex[1]);
}

// Every character percent-encoded, and every character of that a JSON escape.
inline std::string json_escapes_over_percent(char c) {
  std::string out;
  for (char p : fmt::format("%{:02X}", static_cast<int>(c))) out += fmt::format("\\u{:04x}", static_cast<int>(p));
  return out;
}

inline std::string encode(const EscapedForm& f, std::string_view s) {
  std::string out;
  for (char c : s) out += f.of(c);
  return out;
}

}  // namespace vokra::testing
