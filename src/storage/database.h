// The database: one SQLite connection behind one mutex, shared by the process.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"

struct sqlite3;

namespace vokra::storage {

class Storage;

// The ids of the history records added since it was made, for as long as
// it is held: a restore that replaces the history keeps these, since each
// was acknowledged after the restore began.
class AddedRecords {
 public:
  std::set<std::string> ids() const;

 private:
  friend class Storage;
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

// The connection behind one mutex. Every database operation takes the lock
// once and holds it for its whole length (a transaction included); the lock
// is not re-entrant, so an operation that holds it never calls another one
// that takes it.
class Storage {
 public:
  class Guard {
   public:
    sqlite3* db() const { return db_; }

   private:
    friend class Storage;
    Guard(std::mutex& mu, sqlite3* db) : lock_(mu), db_(db) {}
    Guard(std::unique_lock<std::mutex> lock, sqlite3* db) : lock_(std::move(lock)), db_(db) {}
    std::unique_lock<std::mutex> lock_;
    sqlite3* db_;
  };

  Storage(sqlite3* db, bool in_memory);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  Guard lock() { return Guard(mu_, db_); }
  // Reads of committed data through a read-only connection of their own:
  // WAL lets them past a long write on the main one (a restore's
  // transaction), so a setting read at a key press never waits for it.
  // An in-memory database, or one the reader cannot open, is read under
  // lock(). Never write through it.
  Guard read();
  bool in_memory() const { return in_memory_; }

  // Writes whose caller must not wait for the lock (a dictation's record
  // while a restore holds it) run here instead: one at a time, in the order
  // queued, on the store's own "storage-writer" thread, each taking lock()
  // itself. A queued write is never dropped: the destructor runs what is
  // left (after the thread pools, so after any restore) before it closes
  // the connection. False, with nothing queued, when kWriteQueueLimit
  // writes already wait.
  static constexpr std::size_t kWriteQueueLimit = 256;
  bool write_later(std::function<void()> write);

  // A setting's write (a value, or none: delete) queued like write_later,
  // so no caller, the UI thread included, ever waits for a restore to
  // write one. From the moment it is queued until it has run, a read of
  // the key (storage_get) answers it, so no read answers older than a
  // write sent before it; `done` then gets the write's result, on the
  // writer. False, with nothing held or queued, when the queue is full:
  // a refused write leaves the holds of those queued before it.
  bool write_setting_later(std::string key, std::optional<Json> value, std::function<void(const Status&)> done);

  // Told on the writer once the last queued write of `key` has run (none
  // of it is queued any more), before that write's own `done`: what is
  // stored then, read back from the database, and whether any write of the
  // key since the last telling was stored. Whoever wrote the key (a page,
  // the tray), its watcher hears what it holds in the end, never a value
  // that a later write replaced or that the store refused. One watcher per
  // key; a later one replaces it.
  using SettingSettled = std::function<void(const Json& stored, bool changed)>;
  void watch_setting(std::string key, SettingSettled settled);

  struct HeldSetting {
    std::uint64_t ticket = 0;
    std::optional<Json> value;  // none: deleted
    bool changed = false;  // a write of the key since the last telling was stored
  };
  std::optional<HeldSetting> held_setting(std::string_view key);

  // Notes every history record added from now on until the result goes.
  std::shared_ptr<AddedRecords> watch_added_records();
  // Called by the history's add, with lock() held, once its record is
  // committed: whoever holds lock() next sees every id noted before.
  void note_added_record(const std::string& id);

 private:
  // With write_mu_ held: whether one more write may wait, and the writer
  // thread started for it.
  bool admit_write();
  void run_writes();
  // Once a setting's write has run: a later write of the key holds on.
  // Whether any write of the key was stored since the last telling, when
  // this was its last queued write; none while a later one is queued.
  std::optional<bool> release_setting(const std::string& key, std::uint64_t ticket, bool stored);

  std::mutex mu_;
  sqlite3* db_;
  bool in_memory_;
  // Never held while mu_ is taken.
  std::string file_;  // the main connection's file, empty in memory
  std::mutex read_mu_;
  sqlite3* reader_ = nullptr;
  bool reader_failed_ = false;
  // The writer's queue; write_mu_ is never held while a write runs.
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  std::deque<std::function<void()>> writes_;
  bool writes_closed_ = false;
  std::map<std::string, HeldSetting, std::less<>> held_;
  std::map<std::string, SettingSettled, std::less<>> watchers_;
  std::uint64_t next_ticket_ = 0;
  std::thread writer_;  // started by the first write_later
  std::mutex watch_mu_;  // taken after mu_, never before it
  std::vector<std::weak_ptr<AddedRecords>> watches_;
};

// Why an open failed: SQLite's primary result code and its message.
struct OpenError {
  int code = 0;
  std::string message;
};

// Opens, migrates and seeds one database (a file path, or ":memory:").
// Logs nothing; recovery is the caller's business.
std::shared_ptr<Storage> storage_open(const std::filesystem::path& db_path, OpenError* error);

// Shows the warning after a recovery or an in-memory fallback; start-up
// passes the shell's message box. Called on the storage-warning thread.
using WarningBox = std::function<void(const std::string& title, const std::string& text)>;

// Opens the database file, sets a damaged one aside, or falls back to memory.
// Always gives a Storage (ends the process only if even memory fails).
// Only a file SQLite calls damaged (not a database, corrupt) is set aside;
// any other failure leaves the file untouched and runs in memory.
std::shared_ptr<Storage> open_storage_with_recovery(const std::filesystem::path& db_path, WarningBox warn);

// The ten seeded settings, in order: key and exact JSON text.
struct SeededSetting {
  const char* key;
  const char* json;
};
std::span<const SeededSetting> default_settings();

// The settings store's read and write of one key. Reading never fails: a
// missing key gives the seeded value of a seeded key, else `fallback`.
Json storage_get(Storage& storage, std::string_view key, const Json& fallback = nullptr);
// What the database holds for the key, past any write still queued.
Json storage_get_stored(Storage& storage, std::string_view key, const Json& fallback = nullptr);
Status storage_set(Storage& storage, std::string_view key, const Json& value);

// The answer to a write refused because kWriteQueueLimit writes wait.
std::string write_refused_text();

}  // namespace vokra::storage
