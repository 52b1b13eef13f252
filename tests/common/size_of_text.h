// The byte count a size written for a person stands for ("495.4 MiB",
// "900 bytes"), to within the tenth of a unit it was rounded to: for tests
// that weigh what a refusal says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vokra::testing {

// The size at the start of `text` (0 when there is none), and how far it may be off.
struct ReadSize {
  double bytes = 0;
  double slack = 0;
};

inline ReadSize size_of_text(std::string_view text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(std::string(text), &used);
  } catch (...) {
    return {};
  }
  const std::string_view unit = text.substr(used);
  double scale = 1;
  for (const char* u : {" KiB", " MiB", " GiB", " TiB"}) {
    scale *= 1024;
    if (unit.starts_with(u)) return {value * scale, scale / 10};
  }
  return {value, 0};
}

}  // namespace vokra::testing
