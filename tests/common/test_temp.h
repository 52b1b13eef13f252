// A new folder of a test's own inside the temp folder the environment names
// (TMPDIR, else the system's), never a hard-coded /tmp: a machine can give
// the tests a small or private temp folder, and what they write belongs there.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vokra::testing {

// `prefix` names the folder ("vokra-storage" gives "vokra-storage-Ab12Cd").
inline std::filesystem::path new_temp_folder(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("cannot make the temp folder " + tmpl + ": " + std::strerror(errno));
  return tmpl;
}

// Puts back, when it goes, the TMPDIR there was when it was made: a fixture
// that points TMPDIR at a folder of its own holds one, so the next test's
// folders go where the environment said, not to /tmp or a removed folder.
class KeepTmpdir {
 public:
  KeepTmpdir() {
    if (const char* t = std::getenv("TMPDIR")) saved_ = t;
  }
  ~KeepTmpdir() {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  KeepTmpdir(const KeepTmpdir&) = delete;
  KeepTmpdir& operator=(const KeepTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace vokra::testing
