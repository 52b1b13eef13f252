/*
 * Builds structured error texts and splits them again at the first colon after the prefix, so a
 * code must hold no colon to come back whole, while vokra_error:busy:a:b gives the message a:b.
 */
#include "common/errors.h"

namespace vokra {

std::string vokra_error(std::string_view code, std::string_view message) {
  std::string s;
  s.reserve(kVokraErrorPrefix.size() + code.size() + 1 + message.size());
  s += kVokraErrorPrefix;
  s += code;
  s += ':';
  s += message;
  return s;
}

std::optional<VokraError> parse_vokra_error(std::string_view text) {
  if (!text.starts_with(kVokraErrorPrefix)) return std::nullopt;
  text.remove_prefix(kVokraErrorPrefix.size());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return VokraError{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace vokra
