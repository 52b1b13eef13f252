/*
 * Walks UTF-8 text forwards through next_char, which moves the caller's index, so counts, cuts and
 * trims agree on where a character starts. The cuts and trim return views into the caller's
 * buffer, which must outlive them. Only ascii_lower copies.
 */
#include "common/text.h"

#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace vokra::text {
namespace {

// A plain char may be signed; without the cast 0xC3 could reach the shifts in next_char as a
// negative number.
std::uint8_t byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  const std::size_t n = vokra::utf8_sequence_length(s, i);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  const std::uint8_t c = byte(s, i);
  // The lead byte gives its low bits and each later byte adds six: C3 A9 starts as 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(s, i + k) & 0x3F);
  i += n;
  return cp;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) next_char(s, i);
  return count;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) units += next_char(s, i) > 0xFFFF ? 2 : 1;
  return units;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  // Character starts, walked forwards so invalid bytes count exactly as
  // next_char counts them.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(i);
    next_char(s, i);
  }
  if (starts.size() <= n) return s;
  return s.substr(starts[starts.size() - n]);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(s, next))) break;
    begin = next;
  }
  // Marks the end of the last character that is not white space, so inner blanks stay; all-blank
  // text leaves end == begin, an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const bool ws = is_white_space(next_char(s, i));
    if (!ws) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above and never match, so UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vokra::text
