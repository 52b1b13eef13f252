// UTF-8 checks for text that comes from outside (paths, file contents).
#pragma once

#include <string>
#include <string_view>

namespace vokra {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD, the usual lossy rule,
// so the same bytes always give the same text.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vokra
