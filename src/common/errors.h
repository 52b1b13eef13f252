// Structured error texts: "vokra_error:<code>:<message>". The client maps the
// code to a localised message and shows any other text unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vokra {

inline constexpr std::string_view kVokraErrorPrefix = "vokra_error:";

std::string vokra_error(std::string_view code, std::string_view message);

struct VokraError {
  std::string code;
  std::string message;  // may itself contain ':'
};

// The code and message of a structured text; nullopt for any other text or
// when the code is empty.
std::optional<VokraError> parse_vokra_error(std::string_view text);

}  // namespace vokra
