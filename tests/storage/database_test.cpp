/*
 * Opens the database from different starting points (no file, an older schema, damaged content, a
 * blocked folder, a lock held elsewhere) and checks what becomes of the file and what the user is
 * told. Tests prepare the file with write_database or an earlier open(), then look at the result
 * through peek()'s SQL or the storage calls. The recovery tests go through
 * open_storage_with_recovery, which falls back to a fresh file or to memory, and catch its notice
 * in Boxes. A test that opens the same file again drops its Storage first.
 */
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "fixture.h"
#include "storage/settings.h"

namespace vokra::storage::testing {
namespace {

using DatabaseTest = TempHome;

TEST_F(DatabaseTest, FreshDatabaseHasBothMigrationsAndTheTenSeeds) {
  open();
  auto p = peek();
  EXPECT_EQ(p.text("SELECT group_concat(version || ':' || name, ',') FROM (SELECT * FROM schema_migrations ORDER BY version)"),
            "1:init-sqlite-storage,2:add-audio-file-path");
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM app_settings"), 10);
  // One distinct value over ten rows: the seeds share a single timestamp.
  EXPECT_EQ(p.integer("SELECT COUNT(DISTINCT updated_at) FROM app_settings"), 1);
  EXPECT_EQ(p.text("SELECT value_json FROM app_settings WHERE key='stats'"), R"({"totalDurationSec":0,"totalChars":0})");
  EXPECT_EQ(p.text("SELECT value_json FROM app_settings WHERE key='builtinHotwordSets'"), R"({"ai":false})");
  EXPECT_EQ(p.text("SELECT value_json FROM app_settings WHERE key='shortcutToggleAi'"), R"("")");
  EXPECT_EQ(p.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM pragma_table_info('history_records') WHERE name='audio_file_path'"), 1);
}

// Masking with 0777 drops the file type bits from st_mode, so only the permissions are compared:
// 0700 for the folder, 0600 for the file.
TEST_F(DatabaseTest, FolderAndFileAreOwnerOnly) {
  open();
  struct stat st {};
  ASSERT_EQ(::stat(paths::app_data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(paths::database_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DatabaseTest, FirstMigrationOnlyGainsTheColumnAndKeepsRows) {
  // Version 1 is recorded and history_records has no audio_file_path, so only migration 2 is left
  // to run. The F9 row differs from the seed, which is ControlRight, so an overwrite by the
  // seeding would show.
  ASSERT_NO_FATAL_FAILURE(write_database(
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL);"
      "INSERT INTO schema_migrations VALUES (1, 'init-sqlite-storage', 5);"
      "CREATE TABLE history_records (id TEXT PRIMARY KEY, list_order INTEGER NOT NULL, timestamp INTEGER NOT NULL "
      "DEFAULT 0, favorite INTEGER NOT NULL DEFAULT 0, char_count INTEGER NOT NULL DEFAULT 0, duration_sec REAL NOT "
      "NULL DEFAULT 0, is_empty INTEGER NOT NULL DEFAULT 0, app_id TEXT, app_name TEXT, raw_json TEXT NOT NULL);"
      "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);"
      "CREATE TABLE db_meta (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);"
      "INSERT INTO history_records (id, list_order, raw_json) VALUES ('old', 0, '{\"id\":\"old\"}');"
      "INSERT INTO app_settings VALUES ('shortcutPTT', '\"F9\"', 1);"));
  Storage& s = open();
  auto p = peek();
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM schema_migrations"), 2);
  // IS NULL yields 1 here: the old row is still there and its new column is empty. A lost row
  // would yield no 1.
  EXPECT_EQ(p.integer("SELECT audio_file_path IS NULL FROM history_records WHERE id='old'"), 1);
  EXPECT_EQ(storage_get(s, "shortcutPTT"), "F9");  // a seeded key's row is kept whatever it holds
}

TEST_F(DatabaseTest, DeletedSeedReturnsAtNextOpen) {
  ASSERT_TRUE(store_delete(open(), "hotwords"));
  // Seeds are put back while opening, so the first Storage has to be closed before open() can show
  // it.
  storage_.reset();
  open();
  EXPECT_EQ(peek().text("SELECT value_json FROM app_settings WHERE key='hotwords'"), "[]");
}

// Stands in for the message box and records each title and text. The notice may come from another
// thread, hence the mutex and the condition variable.
struct Boxes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> shown;
  // The callback holds this, so a Boxes must outlive any notice still to come.
  WarningBox box() {
    return [this](const std::string& t, const std::string& x) {
      std::lock_guard l(mu);
      shown.emplace_back(t, x);
      cv.notify_all();
    };
  }
  // Waits up to 30 s and answers the first notice without removing it. If none came it answers two
  // empty strings, so the caller's text comparison fails instead of the test hanging.
  std::pair<std::string, std::string> wait_one() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return !shown.empty(); });
    return shown.empty() ? std::pair<std::string, std::string>{} : shown.front();
  }
};

TEST_F(DatabaseTest, DamagedFileIsSetAsideWithCompanionsAndAFreshOneOpens) {
  ::setenv("LANG", "en_US.UTF-8", 1);
  fs::create_directories(paths::app_data_dir());
  const fs::path db = paths::database_path();
  // An SQLite file starts with a fixed header; this text does not, so it is taken as damaged
  // rather than as an empty database.
  std::ofstream(db) << "this is not a database, just some text that is long enough to look at\n";
  std::ofstream(fs::path(db.string() + "-wal")) << "wal";
  Boxes boxes;
  auto s = open_storage_with_recovery(db, boxes.box());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->in_memory());
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(paths::app_data_dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::smatch m;
  std::string all;
  for (auto& n : names) all += n + "\n";
  // The newline after the timestamp makes the match the main file: the -wal companion has more
  // text there. A name ending in 20250102-030405 puts just that part in m[1], from which the kept
  // name is rebuilt. m points into all, so all must stay unchanged until then.
  EXPECT_TRUE(std::regex_search(all, m, std::regex(R"(vokra\.db\.corrupt-(\d{8}-\d{6})\n)"))) << all;
  const std::string kept = "vokra.db.corrupt-" + m[1].str();
  EXPECT_TRUE(fs::exists(paths::app_data_dir() / (kept + "-wal"))) << all;
  std::ifstream in(paths::app_data_dir() / kept);
  std::string first_line;
  std::getline(in, first_line);
  // The first 15 characters show that the kept file holds the original content, not the fresh
  // database.
  EXPECT_EQ(first_line.substr(0, 15), "this is not a d");
  // A seeded value, so the new file went through the normal set-up.
  EXPECT_EQ(storage_get(*s, "activePresetId"), "intent");
  auto [title, text] = boxes.wait_one();
  EXPECT_EQ(title, "Vokra");
  EXPECT_EQ(text, "Vokra could not read its local data file because it is damaged.\n\nIt has started with fresh data, so "
                  "settings and history are empty for now.\nThe original file was kept at:\n" +
                      (paths::app_data_dir() / kept).string() +
                      "\n\nSend this file to the developer if you need it recovered.");
}

// The column of migration 2 is there but its record is not (an earlier build
// added it, or a copy was restored): the file still opens and catches up.
TEST_F(DatabaseTest, MigrationThatFindsItsColumnPresentOpensTheFile) {
  // SQLite refuses to add a column that already exists, so running migration 2 blindly would fail
  // on this file. The path in the old row shows later that the existing column and its data were
  // kept.
  ASSERT_NO_FATAL_FAILURE(write_database(
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL);"
      "INSERT INTO schema_migrations VALUES (1, 'init-sqlite-storage', 5);"
      "CREATE TABLE history_records (id TEXT PRIMARY KEY, list_order INTEGER NOT NULL, raw_json TEXT NOT NULL, "
      "audio_file_path TEXT);"
      "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);"
      "INSERT INTO history_records (id, list_order, raw_json, audio_file_path) VALUES ('old', 0, '{}', '/a/old.wav');"));
  Boxes boxes;
  auto s = open_storage_with_recovery(paths::database_path(), boxes.box());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->in_memory());
  {
    // A notice could be recorded from another thread, so the list is read under its lock.
    std::lock_guard l(boxes.mu);
    EXPECT_TRUE(boxes.shown.empty());
  }
  s.reset();
  auto p = peek();
  EXPECT_EQ(p.text("SELECT name FROM schema_migrations WHERE version = 2"), "add-audio-file-path");
  EXPECT_EQ(p.text("SELECT audio_file_path FROM history_records WHERE id = 'old'"), "/a/old.wav");
}

// A file that is neither damaged, busy nor unwritable but still cannot be
// brought up to date: memory, with a notice that names the error instead of
// blaming the disk.
TEST_F(DatabaseTest, InMemoryNoticeNamesAFailureThatIsNotTheDisk) {
  ::setenv("LANG", "en_US.UTF-8", 1);
  // history_records is a view here, and SQLite cannot add a column to a view. Migration 1 counts
  // as done, so migration 2 meets the view and fails with an error that mentions it, which the
  // notice has to pass on.
  ASSERT_NO_FATAL_FAILURE(write_database(
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL);"
      "INSERT INTO schema_migrations VALUES (1, 'init-sqlite-storage', 5);"
      "CREATE VIEW history_records AS SELECT 1 AS id;"));
  Boxes boxes;
  auto s = open_storage_with_recovery(paths::database_path(), boxes.box());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->in_memory());
  const std::string text = boxes.wait_one().second;
  EXPECT_TRUE(text.starts_with("Vokra could not open its local data file: ")) << text;
  EXPECT_NE(text.find("view"), std::string::npos) << text;
  EXPECT_EQ(text.find("disk"), std::string::npos) << text;
  ::unsetenv("LANG");
}

TEST_F(DatabaseTest, UnopenableFileIsLeftAloneAndMemoryIsUsed) {
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  // The data folder's parent is a regular file: nothing can be created there.
  std::ofstream(root_ / "data" / "com.vokra.app") << "a file, not a folder";
  Boxes boxes;
  auto s = open_storage_with_recovery(paths::database_path(), boxes.box());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->in_memory());
  // The memory fallback is a working store: it takes writes, reads them back and carries the
  // seeds.
  ASSERT_TRUE(storage_set(*s, "k", 1));
  EXPECT_EQ(storage_get(*s, "k"), 1);
  EXPECT_EQ(storage_get(*s, "shortcutPTT"), "ControlRight");
  auto [title, text] = boxes.wait_one();
  EXPECT_EQ(text, "Vokra 无法创建本地数据文件（磁盘已满或没有写入权限）。\n\n本次可以正常使用，但设置和历史记录在退出后不会保存。");
  std::ifstream in(root_ / "data" / "com.vokra.app");
  std::string content;
  std::getline(in, content);
  // The file in the way must come through unchanged, neither replaced nor set aside.
  EXPECT_EQ(content, "a file, not a folder");
  ::unsetenv("LANG");
}

TEST_F(DatabaseTest, LockedDatabaseIsNotSetAside) {
  open();
  // A value to look for at the end: a fresh database in place of this one would not have it.
  ASSERT_TRUE(storage_set(*storage_, "keep", "me"));
  storage_.reset();
  // Another process holds the file for longer than the busy wait.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(paths::database_path().c_str(), &other), SQLITE_OK);
  // The database is in WAL mode, where BEGIN EXCLUSIVE alone still lets readers in.
  // locking_mode=EXCLUSIVE shuts other connections out, and the SELECT makes this one really use
  // the file.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT COUNT(*) FROM app_settings;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  Boxes boxes;
  auto s = open_storage_with_recovery(paths::database_path(), boxes.box());
  EXPECT_TRUE(s->in_memory());
  EXPECT_EQ(boxes.wait_one().second,
            "Vokra could not open its local data file because another program is using it.\n\nYou can use it now, "
            "but settings and history will not be saved after you quit.");
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  // In exclusive locking mode COMMIT ends the transaction but keeps the file locks; closing the
  // connection lets them go. It has to happen before the last open() below.
  sqlite3_close(other);
  // A busy file is not a damaged one, so no corrupt copy may appear.
  for (auto& e : fs::directory_iterator(paths::app_data_dir()))
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
  EXPECT_EQ(storage_get(open(), "keep"), "me");
}

}  // namespace
}  // namespace vokra::storage::testing
