#pragma once
// The system's words for a failed call as the pages read them: "<words> (os
// error N)", told in the user's language by the number.

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vokra {

inline std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace vokra
