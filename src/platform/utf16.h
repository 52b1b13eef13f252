// UTF-8 <-> UTF-16, as the seam's wide-character calls need. Decoding is
// lossy: an unpaired surrogate (a title cut in the middle of a pair) or an
// invalid UTF-8 sequence becomes U+FFFD, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vokra::platform {

std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
// NUL-terminated little-endian UTF-16, as CF_UNICODETEXT holds it.
std::vector<std::uint8_t> u16_bytes(const std::u16string& s);
// Up to the first NUL and at most max_units units.
std::u16string bytes_u16(const std::vector<std::uint8_t>& b, std::size_t max_units = SIZE_MAX);

}  // namespace vokra::platform
