// Every test program runs with a home and data folders of its own, so the
// log, databases, recordings and the autostart entry it writes never land in
// the home of the user who runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/test_temp.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string made = vokra::testing::new_temp_folder("vokra-tests").string();
  const char* dir = made.c_str();
  ::setenv("HOME", dir, 1);
  ::setenv("XDG_DATA_HOME", (fs::path(dir) / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (fs::path(dir) / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (fs::path(dir) / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (fs::path(dir) / "state").c_str(), 1);
#ifdef VOKRA_TEST_PRIVATE_RUNTIME_DIR
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
