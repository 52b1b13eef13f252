// The program's name and version as they appear in start records and the
// HTTP user agent; the version comes from the build.
#pragma once

#include <string_view>

namespace vokra {

inline constexpr std::string_view kProductName = "Vokra";
inline constexpr std::string_view kVersion = VOKRA_VERSION;

}  // namespace vokra
