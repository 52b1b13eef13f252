// Every test binary of this folder runs with its own data folders, so the
// log file and any database land in a temporary place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "vokra-overlay-tests-XXXXXX").string();
  const char* dir = ::mkdtemp(tmpl.data());
  if (dir == nullptr) return 1;
  ::setenv("HOME", dir, 1);
  ::setenv("XDG_DATA_HOME", (fs::path(dir) / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (fs::path(dir) / "config").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
