// A backup test's world: a data home with a store, helpers to fill it, to
// move to a second, fresh data home, and to run the archive tools that
// read our zips independently.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "common/json.h"
#include "common/paths.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "../common/test_temp.h"

namespace vokra::backup::testing {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; its exit status and what it printed.
inline std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class BackupTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = vokra::testing::new_temp_folder("vokra-backup");
    use_home("a");
  }
  void TearDown() override {
    stores_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Points the data, config and user folders at root/<name> and opens its store.
  storage::Storage& use_home(const std::string& name) {
    const fs::path home = root_ / name;
    for (const char* sub : {"data", "config", "Downloads"}) fs::create_directories(home / sub);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    storage::OpenError e;
    auto s = storage::storage_open(paths::database_path(), &e);
    EXPECT_TRUE(s) << e.message;
    stores_[name] = s;
    store_ = s.get();
    return *s;
  }
  // Closes this fixture's connection to the named home's store and opens it
  // again, as a restart does.
  storage::Storage& reopen(const std::string& name) {
    close_home(name);
    return use_home(name);
  }
  void close_home(const std::string& name) {
    stores_.erase(name);
    store_ = nullptr;
  }
  storage::Storage& store() { return *store_; }
  const fs::path& root() const { return root_; }

  void set(const std::string& key, const Json& value) {
    auto s = storage::storage_set(store(), key, value);
    ASSERT_TRUE(s) << s.error();
  }
  Json get(const std::string& key) { return storage::storage_get(store(), key); }

  // Runs SQL on the current data file through a second connection.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(paths::database_path().c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  static std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

 private:
  // The webdav tests point TMPDIR into root_.
  vokra::testing::KeepTmpdir keep_tmpdir_;
  fs::path root_;
  std::map<std::string, std::shared_ptr<storage::Storage>> stores_;
  storage::Storage* store_ = nullptr;
};

}  // namespace vokra::backup::testing
