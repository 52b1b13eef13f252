/*
 * Masks secrets in two shapes of data. mask_settings rebuilds a JSON value and goes by its member
 * names, while mask_secrets_in_text runs two patterns over free text, one after the other.
 */
#include "diagnostics/masking.h"

#include <re2/re2.h>

#include "common/secrets.h"

namespace vokra::diagnostics {

bool is_secret_key(std::string_view key) { return secrets::is_secret_name(key); }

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
    // An empty string stays empty, so a report can still show that the setting has no value.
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
  // Catches a credential with no name before it. At least eight characters must follow, so "basic
  // setup" is left alone.
  static const RE2 bearer(R"re((?i)(\b(?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]{8,})re");
  std::string out(text);
  // Group 1, the name with its separator and opening quote, is written back: `token=abc123, x`
  // becomes `token=***, x`.
  RE2::GlobalReplace(&out, assignment, "\\1***");
  RE2::GlobalReplace(&out, bearer, "\\1***");
  return out;
}

}  // namespace vokra::diagnostics
