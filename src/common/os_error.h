#pragma once
// The system's words for a failed call as the pages read them: "<words> (os
// error N)", told in the user's language by the number. Every text that
// passes the system's words on is made here, so none reaches a page without
// its number. Plain strings, so that the engine library, which links
// nothing of ours, can use it too.

#include <cerrno>
#include <string>
#include <system_error>

namespace vokra {

// An error of another kind (a resolver's, a library's) has numbers of its
// own, which read as the system's would tell the wrong reason: its words go
// alone.
inline std::string os_error_text(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return ec.message();
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// `errno` or a call's returned error number.
inline std::string os_error_text(int errnum) { return os_error_text(std::error_code(errnum, std::generic_category())); }

}  // namespace vokra
