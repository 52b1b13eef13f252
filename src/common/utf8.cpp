/*
 * Walks bytes one UTF-8 sequence at a time, judging each by its first byte and the range allowed
 * for the second. The validity check stops at the first bad sequence, while the lossy copy
 * replaces it and goes on. The index passed in must be below the size, as the first byte is read
 * unchecked.
 */
#include "common/utf8.h"

#include <cstdint>

namespace vokra {
namespace {

// Length of the valid sequence starting at i, or 0 when invalid; `bad` is set
// to the length of the maximal invalid prefix (at least 1) in that case.
std::size_t valid_len(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte only. They shut out overlong forms (E0 80, F0 80) and
  // values above U+10FFFF (F4 90).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t x = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Counts the bytes accepted so far: E2 82 41 ends with bad=2, so utf8_lossy writes one U+FFFD
    // for the first two and reads 41 again as "A".
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  std::size_t bad = 0;
  return valid_len(bytes, i, bad);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_len(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_len(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vokra
