// Base64 with the standard alphabet and "=" padding. Decoding is strict:
// padding is required, nothing outside the alphabet is skipped, and unused
// bits of the last symbol must be zero, so one text has one meaning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vokra::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

Result<std::vector<std::uint8_t>> decode(std::string_view text);
// Same, into a byte string.
Result<std::string> decode_to_string(std::string_view text);

}  // namespace vokra::base64
