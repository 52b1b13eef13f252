#include "diagnostics/masking.h"

#include <array>

#include <re2/re2.h>

#include "common/text.h"

namespace vokra::diagnostics {

namespace {

// Words that name a secret once separators are removed and case folded.
// "token" covers access, refresh and session tokens; "accesskey" and
// "secret" the key pairs of cloud consoles; "appid" the app ids some speech
// services accept as credentials.
constexpr std::array<std::string_view, 10> kSecretWords = {"apikey",     "accesstoken", "token",    "secret",
                                                           "password",   "passwd",      "credential", "appid",
                                                           "accesskey",  "authorization"};

std::string folded(std::string_view key) {
  std::string out;
  for (char c : text::ascii_lower(key)) {
    if (c != '_' && c != '-' && c != '.' && c != ' ') out += c;
  }
  return out;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  const std::string k = folded(key);
  for (auto w : kSecretWords) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

Json mask_settings(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(mask_settings(v));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& v = it.value();
    if (v.is_string() && !v.get_ref<const std::string&>().empty() && is_secret_key(it.key())) {
      out[it.key()] = std::string(kMasked);
    } else {
      out[it.key()] = mask_settings(v);
    }
  }
  return out;
}

std::string mask_secrets_in_text(std::string_view text) {
  // A secret-looking name, optionally quoted, then ":" or "=", then the value
  // up to a quote, blank, comma, brace or ampersand.
  static const RE2 assignment(
      R"re((?i)((?:api[_-]?key|access[_-]?token|access[_-]?key|refresh[_-]?token|token|secret[_-]?key|secret|password|passwd|credentials?|app[_-]?id|authorization)"?\s*[:=]\s*"?)(?:bearer\s+|basic\s+)?([^"\s,}&;]+))re");
  static const RE2 bearer(R"re((?i)(\b(?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]{8,})re");
  std::string out(text);
  RE2::GlobalReplace(&out, assignment, "\\1***");
  RE2::GlobalReplace(&out, bearer, "\\1***");
  return out;
}

}  // namespace vokra::diagnostics
