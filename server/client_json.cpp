#include "client_json.h"

#include <fmt/format.h>

namespace vokra::server {
namespace {

// The code unit of a "\uXXXX" escape starting at `i` (the backslash), or -1.
int escaped_unit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

ClientJson read_client_json(std::string_view in, std::size_t max_depth) {
  ClientJson out;
  out.value = nlohmann::json(nlohmann::json::value_t::discarded);
  std::string& text = out.text;
  text.reserve(in.size());
  bool in_string = false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < in.size()) {
        const int unit = escaped_unit(in, i);
        if (is_high(unit) && is_low(escaped_unit(in, i + 6))) {
          text.append(in.substr(i, 12));
          i += 11;
          continue;
        }
        if (is_high(unit) || is_low(unit)) {
          text += "\\ufffd";
          i += 5;
          continue;
        }
        text += c;
        text += in[++i];  // the escaped character, never taken as a quote
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        out.error = fmt::format("the JSON is nested deeper than {} levels", max_depth);
        text.clear();
        return out;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    text += c;
  }
  out.value = nlohmann::json::parse(text, nullptr, false);
  return out;
}

}  // namespace vokra::server
