/*
 * Converts between UTF-8 and UTF-16 one code point at a time, and between UTF-16 strings and
 * little-endian bytes, keeping no state between calls.
 */
#include "platform/utf16.h"

namespace vokra::platform {

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Stays U+FFFD for a stray continuation byte or a lead byte whose sequence would run past the
    // end; only that one byte is then skipped.
    char32_t cp = 0xFFFD;
    int len = 1;
    if (c < 0x80) { cp = c; }
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); len = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); len = 3; }
    else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low half is already used, so the loop must not read it again as an unpaired one.
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // Half a pair has no code point of its own; it comes out as the three bytes EF BF BD.
      cp = 0xFFFD;
    }
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::vector<std::uint8_t> u16_bytes(const std::u16string& s) {
  std::vector<std::uint8_t> b;
  for (char16_t c : s) { b.push_back(static_cast<std::uint8_t>(c & 0xFF)); b.push_back(static_cast<std::uint8_t>(c >> 8)); }
  // One zero unit takes two bytes, so an empty string still gives two bytes and "A" gives 41 00 00
  // 00.
  b.push_back(0); b.push_back(0);
  return b;
}

std::u16string bytes_u16(const std::vector<std::uint8_t>& b, std::size_t max_units) {
  std::u16string s;
  // Reads whole units only: an odd last byte is ignored, and an empty vector gives an empty
  // string.
  for (std::size_t i = 0; i + 1 < b.size() && s.size() < max_units; i += 2) {
    char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

}  // namespace vokra::platform
