// A temporary application data home per test: XDG folders point into a
// fresh directory before any path is built, and go away afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../common/test_temp.h"
#include "common/paths.h"
#include "storage/database.h"

namespace vokra::storage::testing {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = vokra::testing::new_temp_folder("vokra-storage");
    for (const char* sub : {"data", "config", "Downloads", "tmp"}) fs::create_directories(root_ / sub);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    storage_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Storage& open() {
    OpenError e;
    storage_ = storage_open(paths::database_path(), &e);
    EXPECT_TRUE(storage_) << e.message;
    return *storage_;
  }

  // Lays down a data file by hand, as an earlier build or a restored copy left it.
  static void write_database(const char* sql) {
    fs::create_directories(paths::app_data_dir());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(paths::database_path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // A second, independent connection for looking at what was stored.
  struct Peek {
    sqlite3* db = nullptr;
    explicit Peek(const fs::path& p) { sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr); }
    ~Peek() { sqlite3_close_v2(db); }
    std::optional<std::string> text(const std::string& q) const {
      sqlite3_stmt* st = nullptr;
      std::optional<std::string> out;
      if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
      return out;
    }
    long long integer(const std::string& q) const { return std::stoll(text(q).value_or("-999")); }
  };
  Peek peek() const { return Peek(paths::database_path()); }

  vokra::testing::KeepTmpdir keep_tmpdir_;
  fs::path root_;
  std::shared_ptr<Storage> storage_;
};

}  // namespace vokra::storage::testing
