// Opening the database: folder and file permissions, pragmas, migrations,
// seeds, and the start-up recovery that sets a damaged file aside.
//
// Invariants: a file is renamed away only when SQLite itself says it is not
// a database or is corrupt; every other failure (busy, permission, full disk)
// leaves the user's file exactly where it was and runs in memory.
#include "storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/locale.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/threads.h"
#include "storage/regular_vfs.h"
#include "storage/settings.h"
#include "storage/sqlite_util.h"
#include "storage/storage_time.h"

namespace vokra::storage {

namespace fs = std::filesystem;

namespace {

// Each second field is JSON text, not the bare value, and seed() copies it unchanged into
// value_json. That is why a string carries its own quotes: Alt+Q is kept as "Alt+Q" with the
// quotes. The array length must match the rows, since a missing row would leave null pointers that
// seed() turns into string views.
constexpr std::array<SeededSetting, 10> kDefaults{{
    {"shortcutPTT", "\"ControlRight\""},
    {"shortcutPTTCombo", "\"Alt+Q\""},
    {"shortcutHandsFree", "\"AltRight\""},
    {"shortcutToggleAi", "\"\""},
    {"autoLaunch", "true"},
    {"selectedMic", "\"\""},
    {"hotwords", "[]"},
    {"builtinHotwordSets", "{\"ai\":false}"},
    {"stats", "{\"totalDurationSec\":0,\"totalChars\":0}"},
    {"activePresetId", "\"intent\""},
}};

// A file that already has version 1 on record never runs this text again, so a change made here
// reaches new files only. Alter the schema by adding a migration, as audio_file_path was: it is
// absent here because version 2 adds it.
constexpr const char* kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS db_meta (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS history_records (
  id TEXT PRIMARY KEY,
  list_order INTEGER NOT NULL,
  timestamp INTEGER NOT NULL DEFAULT 0,
  favorite INTEGER NOT NULL DEFAULT 0,
  char_count INTEGER NOT NULL DEFAULT 0,
  duration_sec REAL NOT NULL DEFAULT 0,
  is_empty INTEGER NOT NULL DEFAULT 0,
  app_id TEXT,
  app_name TEXT,
  raw_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_history_records_order ON history_records(list_order);
CREATE INDEX IF NOT EXISTS idx_history_records_timestamp ON history_records(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_history_records_favorite ON history_records(favorite, list_order);
CREATE TABLE IF NOT EXISTS manual_corrections (
  id TEXT PRIMARY KEY,
  list_order INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  history_id TEXT,
  raw_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_manual_corrections_order ON manual_corrections(list_order);
CREATE TABLE IF NOT EXISTS feedback_queue (
  id TEXT PRIMARY KEY,
  list_order INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  history_id TEXT,
  status TEXT,
  raw_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_queue_order ON feedback_queue(list_order);
CREATE TABLE IF NOT EXISTS prompt_presets (
  id TEXT PRIMARY KEY,
  list_order INTEGER NOT NULL,
  name TEXT,
  raw_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_prompt_presets_order ON prompt_presets(list_order);
CREATE TABLE IF NOT EXISTS app_prompt_rules (
  id TEXT PRIMARY KEY,
  list_order INTEGER NOT NULL,
  app_id TEXT,
  name TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  priority INTEGER NOT NULL DEFAULT 0,
  raw_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_app_prompt_rules_order ON app_prompt_rules(list_order);
)sql";

Result<bool> column_exists(sqlite3* db, const char* table, const char* column) {
  auto st = sql::Stmt::prepare(db, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!st) return err(st.error());
  st->bind(1, std::string_view(table)).bind(2, std::string_view(column));
  auto r = st->step();
  if (!r) return err(r.error());
  return *r && st->column_int(0) > 0;
}

// Every step tolerates finding what it would create: a file whose record of
// migrations fell behind its schema (an earlier build, a restored copy) must
// still open instead of sending the program into memory at every start.
struct Migration {
  // The key in schema_migrations. Once a version has been released its number has to keep its
  // meaning, because a recorded number makes migrate() skip the entry.
  std::int64_t version;
  const char* name;
  const char* sql;
  Result<bool> (*already_done)(sqlite3*);  // null: the statements say IF NOT EXISTS themselves
};

// Applied from top to bottom, so a new entry goes at the end. ALTER TABLE ADD COLUMN has no IF NOT
// EXISTS form in SQLite, hence the check on the second entry: with the column present but version
// 2 unrecorded, the ALTER is skipped and just the record is added.
constexpr std::array<Migration, 2> kMigrations{{
    {1, "init-sqlite-storage", kMigration1, nullptr},
    {2, "add-audio-file-path", "ALTER TABLE history_records ADD COLUMN audio_file_path TEXT;",
     [](sqlite3* db) { return column_exists(db, "history_records", "audio_file_path"); }},
}};

Result<bool> migration_applied(sqlite3* db, std::int64_t version) {
  auto st = sql::Stmt::prepare(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1");
  if (!st) return err(st.error());
  st->bind(1, version);
  auto r = st->step();
  if (!r) return err(r.error());
  return *r && st->column_int(0) > 0;
}

// Each migration and its record commit together, so a crash between them can
// never leave a schema change that would be attempted a second time.
Status migrate(sqlite3* db) {
  // The record table has to exist before the loop, as migration_applied() queries it even on a
  // brand-new file.
  if (auto s = sql::exec(db,
                         "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                         "name TEXT NOT NULL, applied_at INTEGER NOT NULL)");
      !s)
    return s;
  for (const auto& m : kMigrations) {
    auto applied = migration_applied(db, m.version);
    if (!applied) return err(applied.error());
    if (*applied) continue;
    auto tx = sql::Transaction::begin(db);
    if (!tx) return err(tx.error());
    // The schema is examined inside the transaction, so the answer still holds when the statement
    // runs. Whether or not the SQL was needed, the version is recorded below, and the next open
    // passes over it at once.
    bool done = false;
    if (m.already_done != nullptr) {
      auto present = m.already_done(db);
      if (!present) return err(present.error());
      done = *present;
    }
    if (!done) {
      if (auto s = sql::exec(db, m.sql); !s) return s;
    }
    auto ins = sql::Stmt::prepare(db, "INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)");
    if (!ins) return err(ins.error());
    ins->bind(1, m.version).bind(2, std::string_view(m.name)).bind(3, now_ms());
    if (auto s = ins->run(); !s) return s;
    if (auto s = tx->commit(); !s) return s;
  }
  return ok_status();
}

// Adds the missing keys and leaves present ones alone, so a user's value survives each start. It
// runs on every open, so a seeded key whose row was deleted gets its default back the next time.
// All rows added in one run share one timestamp.
Status seed(sqlite3* db) {
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return err(tx.error());
  auto check = sql::Stmt::prepare(db, "SELECT COUNT(*) > 0 FROM app_settings WHERE key = ?1");
  if (!check) return err(check.error());
  auto ins = sql::Stmt::prepare(db, "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3)");
  if (!ins) return err(ins.error());
  for (const auto& d : kDefaults) {
    // Both statements are prepared once and reused for every key. SQLite refuses new bindings on a
    // statement that has been stepped, so each is reset first.
    check->reset();
    check->bind(1, std::string_view(d.key));
    auto r = check->step();
    if (!r) return err(r.error());
    if (*r && check->column_int(0) != 0) continue;
    ins->reset();
    ins->bind(1, std::string_view(d.key)).bind(2, std::string_view(d.json)).bind(3, now);
    if (auto s = ins->run(); !s) return s;
  }
  return tx->commit();
}

// The data folder and the database hold API keys and passwords: whatever we
// create is for the owner alone.
void create_private_dirs(const fs::path& dir) {
  // The empty path ends the recursion: a relative path such as a/b climbs to a and then to
  // nothing. A root is its own parent, so it is turned into the empty path below, or the climb
  // would not end.
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  // Parents come first because mkdir makes one level at a time. Folders that already exist keep
  // their mode. A failed mkdir is not reported here; the open that follows fails instead.
  create_private_dirs(dir.parent_path() == dir ? fs::path() : dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// Made before SQLite opens the path, so the file has owner-only mode from its first moment instead
// of SQLite's wider default. O_EXCL leaves an existing file alone, and SQLite takes a file of zero
// length as a new, empty database.
void create_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

std::string fresh_text(bool zh, const std::string& kept) {
  if (zh)
    return "Vokra 的本地数据文件损坏，无法读取。\n\n已用全新的数据启动，设置和历史记录暂时为空。\n原文件已保留在：\n" + kept +
           "\n\n如需找回，请把这个文件发给开发者。";
  return "Vokra could not read its local data file because it is damaged.\n\nIt has started with fresh data, so settings "
         "and history are empty for now.\nThe original file was kept at:\n" +
         kept + "\n\nSend this file to the developer if you need it recovered.";
}

// The in-memory notice names the real cause: blaming the disk for a file
// that another program holds, or that could not be read, sends the user
// looking in the wrong place.
enum class MemoryCause { Disk, InUse, Other };

// Expects a primary result code; an extended one would fall through to Other. The two damage codes
// arrive here only when recovery did not end with a fresh file.
MemoryCause memory_cause(int code) {
  switch (code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return MemoryCause::InUse;
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_NOTADB:  // set aside, and the fresh file could not be made either
    case SQLITE_CORRUPT: return MemoryCause::Disk;
    default: return MemoryCause::Other;
  }
}

// The SQLite message is shown just for Other; the two known causes have a sentence of their own.
std::string memory_text(bool zh, MemoryCause cause, const std::string& error) {
  const char* tail_zh = "\n\n本次可以正常使用，但设置和历史记录在退出后不会保存。";
  const char* tail_en = "\n\nYou can use it now, but settings and history will not be saved after you quit.";
  switch (cause) {
    case MemoryCause::Disk:
      if (zh) return std::string("Vokra 无法创建本地数据文件（磁盘已满或没有写入权限）。") + tail_zh;
      return std::string("Vokra could not create its local data file (the disk may be full or not writable).") + tail_en;
    case MemoryCause::InUse:
      if (zh) return std::string("Vokra 的本地数据文件正被其他程序占用，无法打开。") + tail_zh;
      return std::string("Vokra could not open its local data file because another program is using it.") + tail_en;
    case MemoryCause::Other: break;
  }
  if (zh) return "Vokra 无法打开本地数据文件：" + error + tail_zh;
  return "Vokra could not open its local data file: " + error + tail_en;
}

// Decides whether the user's file may be renamed, so it must stay this narrow. It compares primary
// codes, which is why storage_open() masks the code of a failed open before reporting it.
bool damaged(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

}  // namespace

std::span<const SeededSetting> default_settings() { return kDefaults; }

// Takes over the connection, which the destructor closes. The file name is asked of SQLite, so
// read() later opens the same file that the main connection uses.
Storage::Storage(sqlite3* db, bool in_memory) : db_(db), in_memory_(in_memory) {
  const char* file = db && !in_memory ? sqlite3_db_filename(db, "main") : nullptr;
  if (file != nullptr) file_ = file;
}

Storage::~Storage() {
  {
    // The flag is set under the mutex so that the writer cannot test it, find it false and then
    // sleep through the notification, which would hang the join.
    std::lock_guard l(write_mu_);
    writes_closed_ = true;
  }
  write_cv_.notify_all();
  // run_writes() returns only with an empty queue, so the join waits for all queued writes while
  // both connections are still open. The read-only connection is then closed first, leaving the
  // writable one last, able to fold the log back into the file.
  if (writer_.joinable()) writer_.join();
  if (reader_) sqlite3_close_v2(reader_);
  if (db_) sqlite3_close_v2(db_);
}

// The reader is opened on first use, and one failure is remembered so that later reads go straight
// to the main connection. The Guard carries read_mu_, so reads take turns: the connection has no
// mutex of its own under NOMUTEX. Don't call this while holding lock(), because the fallback would
// take the same mutex again and deadlock.
Storage::Guard Storage::read() {
  if (!in_memory_) {
    std::unique_lock rl(read_mu_);
    if (reader_ == nullptr && !reader_failed_) {
      sqlite3* raw = nullptr;
      const int rc = file_.empty() ? SQLITE_CANTOPEN
                                   : sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                                     sql::regular_only_vfs_in(fs::path(file_).parent_path()));
      if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(raw, 5000);
        reader_ = raw;
      } else {
        // SQLite can hand back a connection even when the open fails, and it still has to be
        // closed.
        if (raw) sqlite3_close_v2(raw);
        reader_failed_ = true;
      }
    }
    if (reader_ != nullptr) return Guard(std::move(rl), reader_);
  }  // the reader's lock goes before the main one is taken
  return lock();
}

std::string write_refused_text() {
  return fmt::format("Write refused: {} writes are already waiting", Storage::kWriteQueueLimit);
}

// The write being run has already left the queue, so with the limit at 256 there can be 256
// waiting and one more running. A thread started here blocks on write_mu_ until the caller has
// queued its write, so it cannot miss it.
bool Storage::admit_write() {
  if (writes_closed_ || writes_.size() >= kWriteQueueLimit) return false;
  if (!writer_.joinable()) writer_ = spawn_named("storage-writer", [this] { run_writes(); });
  return true;
}

bool Storage::write_later(std::function<void()> write) {
  {
    std::lock_guard l(write_mu_);
    if (!admit_write()) return false;
    writes_.push_back(std::move(write));
  }
  // Notified after the mutex is released, so the woken writer does not run straight into it.
  write_cv_.notify_one();
  return true;
}

// The hold is taken in the same step as the write is queued: a write that
// is refused takes none, and so can release none. Writes run in the order
// queued, so the key's last write is the one whose release ends the hold.
bool Storage::write_setting_later(std::string key, std::optional<Json> value, std::function<void(const Status&)> done) {
  {
    std::lock_guard l(write_mu_);
    if (!admit_write()) return false;
    const std::uint64_t ticket = ++next_ticket_;
    // Operator [] gives a new key an empty hold with changed false, while a key already held
    // passes its flag on. Say writes 7 and 8 of one key are queued: 7 is stored, which sets
    // changed but leaves the hold because its ticket is now 8. If 8 then fails, the hold ends with
    // changed still true, and the watcher hears the value that 7 stored.
    auto& held = held_[key];
    held = HeldSetting{ticket, value, held.changed};
    writes_.push_back([this, key = std::move(key), value = std::move(value), ticket, done = std::move(done)] {
      const Status result = value ? storage_set(*this, key, *value) : store_delete(*this, key);
      // The hold is released before the watcher runs, so a storage_get() made by the watcher is no
      // longer answered by this write.
      if (auto changed = release_setting(key, ticket, result.ok())) {
        SettingSettled watcher;
        {
          // The watcher is copied out and called without the mutex, so it may itself queue a write
          // or ask for a hold. Looking it up this late also means that one registered after the
          // write was queued is still told.
          std::lock_guard l(write_mu_);
          if (auto it = watchers_.find(key); it != watchers_.end()) watcher = it->second;
        }
        if (watcher) watcher(storage_get_stored(*this, key), *changed);
      }
      if (done) done(result);
    });
  }
  write_cv_.notify_one();
  return true;
}

// The outcome is noted before the tickets are compared, or the success of an earlier write would
// be lost when a later one holds the key.
std::optional<bool> Storage::release_setting(const std::string& key, std::uint64_t ticket, bool stored) {
  std::lock_guard l(write_mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return std::nullopt;
  it->second.changed = it->second.changed || stored;
  if (it->second.ticket != ticket) return std::nullopt;
  const bool changed = it->second.changed;
  held_.erase(it);
  return changed;
}

void Storage::watch_setting(std::string key, SettingSettled settled) {
  std::lock_guard l(write_mu_);
  watchers_[std::move(key)] = std::move(settled);
}

// The result has two levels: no hold means that the database must be asked, while a hold without a
// value means that a delete is queued. A copy is returned because the writer may erase the entry
// as soon as the mutex is free.
std::optional<Storage::HeldSetting> Storage::held_setting(std::string_view key) {
  std::lock_guard l(write_mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

// A snapshot: ids noted after the call are not in it. A caller that needs the final set has to ask
// while it holds lock(), which keeps further adds out.
std::set<std::string> AddedRecords::ids() const {
  std::lock_guard l(mu_);
  return ids_;
}

std::shared_ptr<AddedRecords> Storage::watch_added_records() {
  auto watch = std::make_shared<AddedRecords>();
  std::lock_guard l(watch_mu_);
  // Dropping the shared pointer is all it takes to stop watching. The dead entries are swept here,
  // so the list does not grow with each restore.
  std::erase_if(watches_, [](const auto& w) { return w.expired(); });
  watches_.push_back(watch);
  return watch;
}

void Storage::note_added_record(const std::string& id) {
  std::lock_guard l(watch_mu_);
  for (const auto& w : watches_) {
    // Locking the weak pointer keeps the set alive while the id goes in, even if its holder lets
    // go meanwhile.
    if (auto watch = w.lock()) {
      std::lock_guard wl(watch->mu_);
      watch->ids_.insert(id);
    }
  }
}

void Storage::run_writes() {
  std::unique_lock l(write_mu_);
  for (;;) {
    write_cv_.wait(l, [this] { return writes_closed_ || !writes_.empty(); });
    // Closing alone does not stop the loop. With three writes left at shutdown, the wait returns
    // at once three times, each runs, and the thread ends on the fourth pass.
    if (writes_.empty()) return;  // closed and drained
    auto write = std::move(writes_.front());
    writes_.pop_front();
    l.unlock();
    write();
    // Destroys what the write captured while the mutex is free, as a captured object's destructor
    // could call back into the store.
    write = nullptr;
    l.lock();
  }
}

std::shared_ptr<Storage> storage_open(const fs::path& db_path, OpenError* error) {
  const bool memory = db_path == ":memory:";
  // For failures after the connection is open. It reads the error code before the locals are
  // destroyed, because that closes the connection.
  auto fail = [&](std::string message) -> std::shared_ptr<Storage> {
    if (error) *error = OpenError{sql::last_error_code(), std::move(message)};
    return nullptr;
  };
  if (!memory) {
    create_private_dirs(db_path.parent_path());
    create_private_file(db_path);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           memory ? nullptr : sql::regular_only_vfs_in(db_path.parent_path()));
  // SQLite may give no connection at all when memory runs out, so the message then comes from the
  // code. Masking with 0xff reduces an extended code to its primary one: SQLITE_IOERR_READ, 266,
  // becomes SQLITE_IOERR, 10.
  if (rc != SQLITE_OK) {
    std::string m = raw ? sql::errmsg(raw) : sqlite3_errstr(rc);
    if (error) *error = OpenError{rc & 0xff, m};
    sqlite3_close_v2(raw);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, 5000);
  // Closing a connection whose open failed would delete "-wal" and "-shm";
  // a damaged file must be set aside with its companions, so keep them
  // until the database has proven readable.
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  auto storage = std::make_shared<Storage>(raw, memory);
  // A log that one large write (a restore) grew is cut back the next time
  // it starts over, so it never keeps the room it took.
  if (auto s = sql::exec(raw, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA journal_size_limit = 8388608;");
      !s)
    return fail(s.error());
  // Declared after storage, so it is destroyed first and unlocks a mutex that still exists.
  // migrate() and seed() are given the raw connection because anything that took lock() here would
  // deadlock.
  auto guard = storage->lock();
  if (auto s = migrate(raw); !s) return fail(s.error());
  if (auto s = seed(raw); !s) return fail(s.error());
  // Reached only after everything above has worked. A failed return leaves the setting on, so its
  // close keeps the log files for recovery to move.
  persist = 0;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return storage;
}

std::shared_ptr<Storage> open_storage_with_recovery(const fs::path& db_path, WarningBox warn) {
  constexpr std::string_view target = "vokra::storage";
  OpenError first;
  if (auto s = storage_open(db_path, &first)) return s;
  const std::string shown_path = paths::to_text(db_path);
  log::error(target, "[storage] failed to open {}: {}", shown_path, first.message);

  std::shared_ptr<Storage> result;
  std::string kept_text;
  if (damaged(first.code)) {
    std::string name = db_path.filename().empty() ? std::string("vokra.db") : paths::to_text(db_path.filename());
    // These bytes are U+FFFD in UTF-8, the mark for text that could not be decoded. A plain name
    // is used instead, so that the path shown to the user is the one on disk.
    if (name.find("\xEF\xBF\xBD") != std::string::npos) name = "vokra.db";
    fs::path kept = db_path.parent_path() / (name + ".corrupt-" + local_stamp());
    kept_text = paths::to_text(kept);
    std::error_code ec;
    fs::rename(db_path, kept, ec);
    // A failed rename still counts when nothing is left at the path. symlink_status looks at the
    // link itself, so a link to a missing target counts as present.
    bool set_aside = !ec || !fs::exists(fs::symlink_status(db_path, ec));
    if (set_aside) {
      // A log left beside the old path would be taken for the new database's own. Moved under the
      // kept name, it stays paired with the file whose latest commits it may hold.
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = db_path;
        companion += suffix;
        fs::path moved = kept;
        moved += suffix;
        std::error_code cec;
        if (fs::exists(companion, cec)) fs::rename(companion, moved, cec);
      }
      OpenError second;
      result = storage_open(db_path, &second);
      if (result)
        log::warn(target, "[storage] started with a fresh database; the old one was kept at {}", kept_text);
      else
        log::error(target, "[storage] fresh database also failed: {}", second.message);
    }
  }
  // Fixed before the in-memory fallback, which fills result as well; afterwards the two outcomes
  // could not be told apart.
  const bool fresh = result != nullptr;
  if (!result) {
    result = storage_open(":memory:", nullptr);
    if (!result) panic("an in-memory SQLite database must always open");
    log::error(target, "[storage] running on an in-memory database; nothing will be saved this session");
  }
  if (fresh)
    log::line("[storage] recovered: moved the unreadable database to {} error={}", kept_text, first.message);
  else
    log::line("[storage] recovered: running on an in-memory database error={}", first.message);

  const bool zh = locale::system_ui_language() == "zh-CN";
  std::string text = fresh ? fresh_text(zh, kept_text) : memory_text(zh, memory_cause(first.code), first.message);
  if (warn) {
    // The box may stay open until the user answers, so it gets a detached thread and start-up goes
    // on. The thread owns its copies of the callback and text because this function will have
    // returned.
    std::thread([warn = std::move(warn), text = std::move(text)] { run_guarded([&] { warn("Vokra", text); }); })
        .detach();
  }
  return result;
}

}  // namespace vokra::storage
