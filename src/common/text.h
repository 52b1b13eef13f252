// Character-level text helpers. "Character" means a Unicode scalar value:
// counts, cuts and trims never split a UTF-8 sequence and never count bytes.
// Input that is not valid UTF-8 is walked one byte per invalid byte, so every
// helper terminates and keeps the bytes it does not cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vokra::text {

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Decodes the character at s[i] and advances i past it; an invalid byte
// decodes as U+FFFD and advances by one.
char32_t next_char(std::string_view s, std::size_t& i);

std::size_t char_count(std::string_view s);
// The length in UTF-16 code units (characters past U+FFFF count two).
std::size_t utf16_length(std::string_view s);

// The first n characters (the whole text when it is shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
// The last n characters (the whole text when it is shorter).
std::string_view last_chars(std::string_view s, std::size_t n);

// Removes white space (as above) from both ends.
std::string_view trim(std::string_view s);

std::string ascii_lower(std::string_view s);

}  // namespace vokra::text
