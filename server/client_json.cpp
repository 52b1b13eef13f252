/*
 * Scans the text once to measure its nesting, skipping brackets inside strings, and only then runs
 * the parser in its non-throwing mode.
 */
#include "client_json.h"

#include <fmt/format.h>

#include "common/json.h"

namespace vokra::server {

ClientJson read_client_json(std::string_view in, std::size_t max_depth) {
  ClientJson out;
  out.value = nlohmann::json(nlohmann::json::value_t::discarded);
  std::string text = replace_lone_surrogate_escapes(in);
  bool in_string = false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') in_string = false;
      if (c == '\\') ++i;  // the escaped character, never taken as a quote
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[1]]" passes and the third bracket of "[[[1]]]" is refused, which
      // leaves value discarded and text empty.
      if (++depth > max_depth) {
        out.error = fmt::format("the JSON is nested deeper than {} levels", max_depth);
        return out;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  out.value = nlohmann::json::parse(text, nullptr, false);
  out.text = std::move(text);
  return out;
}

}  // namespace vokra::server
