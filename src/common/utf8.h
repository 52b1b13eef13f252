// UTF-8 checks for text that comes from outside (paths, file contents).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vokra {

bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence starting at bytes[i]; 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Each maximal invalid subsequence becomes one U+FFFD, the usual lossy rule,
// so the same bytes always give the same text.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vokra
