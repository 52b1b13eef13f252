/*
 * Turns bytes into padded Base64 and back, three bytes to four symbols. Both encoders run the span
 * version, and both decoders wrap decode_into, differing only in the container it fills. Decoding
 * looks symbols up in kTable, derived at compile time from the kAlphabet that encoding indexes, so
 * the two directions cannot drift apart. When decode_into refuses a text, the partly filled output
 * is dropped.
 */
#include "common/base64.h"

#include <fmt/format.h>

#include <array>

namespace vokra::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63, while -1 marks every byte that is no symbol, '='
// included.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

template <class Out>
Status decode_into(std::string_view text, Out& out) {
  if (text.size() % 4 != 0) return err("Invalid input length.");
  out.reserve(text.size() / 4 * 3);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    std::uint32_t acc = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only at the end of the last group, never more than two.
        if (!last || k < 2) return err(fmt::format("Invalid padding at offset {}.", i + k));
        ++pad;
        acc <<= 6;
        continue;
      }
      // Only the fourth place can hold a symbol after padding, so the '=' to report lies one back:
      // QQ=Q names offset 2.
      if (pad > 0) return err(fmt::format("Invalid padding at offset {}.", i + k - 1));
      const std::int8_t v = kTable[c];
      if (v < 0) return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(c), i + k));
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits that reach no output byte must be zero. QQ== gives acc 0x410000 and the byte 0x41; QR==
    // gives 0x411000, whose low 16 bits are not zero, so R at offset 1 is refused.
    if ((pad == 1 && (acc & 0xFF) != 0) || (pad == 2 && (acc & 0xFFFF) != 0)) {
      const std::size_t at = i + 3 - static_cast<std::size_t>(pad);
      return err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[at])), at));
    }
    out.push_back(static_cast<typename Out::value_type>((acc >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<typename Out::value_type>((acc >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<typename Out::value_type>(acc & 0xFF));
  }
  return ok_status();
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte becomes two symbols and two '=', two become three symbols and one '='. The
    // unused low bits stay zero, as decode_into demands.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto s = decode_into(text, out); !s) return Error{s.error()};
  return out;
}

Result<std::string> decode_to_string(std::string_view text) {
  std::string out;
  if (auto s = decode_into(text, out); !s) return Error{s.error()};
  return out;
}

}  // namespace vokra::base64
