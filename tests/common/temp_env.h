// Test helpers: a temporary data folder and scoped environment variables.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/log.h"
#include "test_temp.h"

namespace vokra::testing {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder used as XDG_DATA_HOME for one test; the log handle is
// closed on both ends so lines land in this test's folder.
class TempDataHome {
 public:
  TempDataHome() {
    root_ = new_temp_folder("vokra-common");
    env_.emplace("XDG_DATA_HOME", root_.c_str());
    log::close_log_file();
  }
  ~TempDataHome() {
    log::close_log_file();
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path logs() const { return root_ / "com.vokra.app" / "logs"; }

 private:
  fs::path root_;
  std::optional<ScopedEnv> env_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vokra::testing
