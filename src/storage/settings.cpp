/*
 * Keeps settings as JSON text in one key/value table and routes five list-valued keys to tables of
 * their own, where each item is a row. Reads go from a value still waiting to be written, through
 * the stored row, to the seeded default and then the caller's fallback. Direct writes take the
 * storage lock and check the value first. A collection is read item by item through a snapshot
 * reader, and a bulk import holds the lock and one transaction from begin to commit. Within an
 * import, a collection must be started before its items are added, and an import dropped without a
 * commit is rolled back.
 */
#include "storage/settings.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/locale.h"
#include "common/log.h"
#include "common/secrets.h"
#include "storage/history.h"
#include "storage/json_fields.h"
#include "storage/regular_vfs.h"
#include "storage/sqlite_util.h"
#include "storage/storage_time.h"

namespace vokra::storage {

namespace {

// Pairs the key callers use with the table behind it. SQL cannot bind a table name, so these names
// are formatted straight into statements; they must stay constants from the list below and never
// come from input.
struct Collection {
  std::string_view key;
  std::string_view table;
};

// A new entry also needs its own branch in insert_item and insert_sql: both treat a table they do
// not recognise as manual_corrections.
constexpr std::array<Collection, 5> kCollections{{
    {"history", "history_records"},
    {"feedbackQueue", "feedback_queue"},
    {"promptPresets", "prompt_presets"},
    {"appPromptRules", "app_prompt_rules"},
    {"manualCorrections", "manual_corrections"},
}};

// The update on conflict keeps a single row per key, so the same statement serves a first write
// and a later one.
constexpr const char* kUpsert =
    "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at";


// SQLite has no boolean column type, so truth values are stored as 1 and 0.
std::int64_t flag(bool b) { return b ? 1 : 0; }

// Binds one item to the statement made by insert_sql for the same table; the parameter numbers
// here and there must agree. The whole item goes into raw_json, which is what readers get back, so
// members without a column survive. The other columns are copies for SQL to filter, sum and sort
// by.
Status insert_item(sql::Stmt& st, std::string_view table, std::int64_t order, const Json& item) {
  // One prepared statement serves a whole list, and SQLite refuses new bindings on a statement
  // that has been stepped and not reset.
  st.reset();
  const std::string raw = canonical_dump(item);
  st.bind(1, std::string_view(member_id(item))).bind(2, order);
  if (table == "history_records") {
    st.bind(3, member_int(item, "timestamp"))
        .bind(4, flag(member_bool(item, "favorite")))
        .bind(5, member_int(item, "charCount"))
        .bind(6, member_number(item, "durationSec"))
        .bind(7, flag(member_bool(item, "isEmpty")))
        .bind(8, member_string(item, "appId"))
        .bind(9, member_string(item, "appName"))
        .bind(10, member_string(item, "audioFilePath"))
        .bind(11, std::string_view(raw));
  } else if (table == "feedback_queue") {
    st.bind(3, member_int(item, "createdAt"))
        .bind(4, member_string(item, "historyId"))
        .bind(5, member_string(item, "status"))
        .bind(6, std::string_view(raw));
  } else if (table == "prompt_presets") {
    st.bind(3, member_string(item, "name")).bind(4, std::string_view(raw));
  } else if (table == "app_prompt_rules") {
    st.bind(3, member_string(item, "appId"))
        .bind(4, member_string(item, "name"))
        .bind(5, flag(member_bool(item, "enabled", true)))
        .bind(6, member_int(item, "priority"))
        .bind(7, std::string_view(raw));
  } else {  // manual_corrections
    st.bind(3, member_int(item, "createdAt")).bind(4, member_string(item, "historyId")).bind(5, std::string_view(raw));
  }
  // Runs while `raw` is still in scope, since the binding was given only a view of it.
  return st.run();
}

// Every variant puts the id in ?1 and the list order in ?2, which lets insert_item bind those two
// before it looks at the table.
std::string_view insert_sql(std::string_view table) {
  if (table == "history_records")
    return "INSERT INTO history_records (id, list_order, timestamp, favorite, char_count, duration_sec, is_empty, "
           "app_id, app_name, audio_file_path, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
  if (table == "feedback_queue")
    return "INSERT INTO feedback_queue (id, list_order, created_at, history_id, status, raw_json) VALUES "
           "(?1,?2,?3,?4,?5,?6)";
  if (table == "prompt_presets") return "INSERT INTO prompt_presets (id, list_order, name, raw_json) VALUES (?1,?2,?3,?4)";
  if (table == "app_prompt_rules")
    return "INSERT INTO app_prompt_rules (id, list_order, app_id, name, enabled, priority, raw_json) VALUES "
           "(?1,?2,?3,?4,?5,?6,?7)";
  return "INSERT INTO manual_corrections (id, list_order, created_at, history_id, raw_json) VALUES (?1,?2,?3,?4,?5)";
}

// Takes the bare connection so that it works both under a plain lock and inside an import's
// transaction; the caller must already hold the lock. The time is passed in so that one import can
// stamp all its rows alike.
Status upsert_setting(sqlite3* db, std::string_view key, const Json& value, std::int64_t at) {
  auto st = sql::Stmt::prepare(db, kUpsert);
  if (!st) return err(st.error());
  const std::string text = canonical_dump(value);
  st->bind(1, key).bind(2, std::string_view(text)).bind(3, at);
  return st->run();
}

// Finds the built-in default for a key, parsed afresh on each call; no value means the key has no
// default and the caller's own fallback applies.
std::optional<Json> seeded_value(std::string_view key) {
  for (const auto& d : default_settings())
    if (key == d.key) return Json::parse(d.json);
  return std::nullopt;
}

bool excluded_key(const std::vector<std::string>& excluded, std::string_view key) {
  return std::find(excluded.begin(), excluded.end(), key) != excluded.end();
}

}  // namespace

// Decides whether a key is a collection: no value means it is an ordinary row in app_settings. The
// view returned points into the constant list, so it stays valid for good.
std::optional<std::string_view> collection_table(std::string_view key) {
  for (const auto& c : kCollections)
    if (c.key == key) return c.table;
  return std::nullopt;
}

bool is_collection_key(std::string_view key) { return collection_table(key).has_value(); }

// Only collection keys are restricted; an ordinary setting may hold any JSON value.
Status check_setting(std::string_view key, const Json& value) {
  // Refused rather than read as "empty": a stray non-array must never wipe a collection.
  if (is_collection_key(key) && !value.is_array()) return err(fmt::format("The value for {} must be a JSON array", key));
  return ok_status();
}

// Empties the table and fills it again in list order: three items get orders 0, 1 and 2, which is
// the order the reader sorts by. The caller holds the lock.
Status replace_collection(sqlite3* db, std::string_view key, const Json& items) {
  auto table = collection_table(key);
  if (!table) return err("unknown collection");
  if (!items.is_array()) return err(fmt::format("The value for {} must be a JSON array", key));
  // A savepoint can nest inside a transaction that is already open, where a second BEGIN would
  // fail. The delete and the inserts stand or fall together, so an item that cannot be stored does
  // not cost the old list.
  auto sp = sql::Transaction::begin(db, sql::Transaction::Kind::Savepoint);
  if (!sp) return err(sp.error());
  if (auto s = sql::exec(db, fmt::format("DELETE FROM {}", *table).c_str()); !s) return s;
  auto st = sql::Stmt::prepare(db, insert_sql(*table));
  if (!st) return err(st.error());
  std::int64_t i = 0;
  for (const auto& item : items) {
    if (auto s = insert_item(*st, *table, i++, item); !s) return s;
  }
  return sp->commit();
}

// A file database is read through a connection of the reader's own, inside
// one read transaction: WAL gives it the snapshot of the moment it began, so
// no lock is held while it reads, a backup of years of history never holds
// dictations' writes back, and a restore's write never holds the read back. An in-memory
// database has no second connection and is read under the lock.
namespace {
struct CloseDb {
  // The v2 close tolerates a statement that is not yet finalized: the connection is then released
  // once the last one is gone.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using OwnDb = std::unique_ptr<sqlite3, CloseDb>;
}  // namespace

// Destroyed in reverse: the statement, the connection, then the lock.
struct CollectionReader::State {
  // Filled only for an in-memory database, where the reader must keep others out for as long as it
  // lives.
  std::optional<Storage::Guard> guard;
  // Filled only for a file database; after a successful open, either this or the guard is set,
  // never both.
  OwnDb own;
  std::optional<sql::Stmt> stmt;
};

CollectionReader::CollectionReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the unique_ptr can destroy State only where State is a complete type.
CollectionReader::~CollectionReader() = default;

namespace {

// A read-only connection to the database `g` holds, with its read
// transaction (its snapshot) already begun.
Result<OwnDb> snapshot_connection(const Storage::Guard& g) {
  // SQLite answers null or an empty name for a database without a file, and a second connection
  // could not reach such data.
  const char* file = sqlite3_db_filename(g.db(), "main");
  if (file == nullptr || *file == '\0') return err("the database has no file");
  sqlite3* raw = nullptr;
  // Read-only, so a reader can never change data. NOMUTEX leaves out SQLite's own locking, so the
  // connection must be used by one thread at a time. A null VFS name selects the default VFS.
  const int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 sql::regular_only_vfs_in(std::filesystem::path(file).parent_path()));
  // Owned before the result is looked at: SQLite usually hands back a handle even when opening
  // fails, and that handle must be closed too.
  OwnDb db(raw);
  if (rc != SQLITE_OK) return err(fmt::format("could not open the database to read it: {}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), 5000);
  // No COMMIT matches this: closing the connection ends the read transaction. Until then the old
  // snapshot stays pinned, and the log cannot be cut past it.
  if (auto s = sql::exec(db.get(), "BEGIN"); !s) return err(s.error());
  // BEGIN is deferred: the snapshot is taken by the first read, made here,
  // so it holds what was committed when the reader was opened.
  if (auto s = sql::exec(db.get(), "SELECT count(*) FROM sqlite_schema"); !s) return err(s.error());
  return db;
}

}  // namespace

// The read guard is held while the snapshot is taken. For a file database it is released on return
// and the reader goes on alone; for an in-memory one it moves into the reader.
Result<std::unique_ptr<CollectionReader>> CollectionReader::open(Storage& storage, std::string_view key) {
  auto table = collection_table(key);
  if (!table) return err(fmt::format("{} is not a collection", key));
  auto g = storage.read();
  auto state = std::unique_ptr<State>(new State{std::nullopt, nullptr, std::nullopt});
  if (!storage.in_memory()) {
    auto own = snapshot_connection(g);
    if (!own) return err(own.error());
    state->own = std::move(*own);
  }
  auto st = sql::Stmt::prepare(state->own ? state->own.get() : g.db(),
                               fmt::format("SELECT raw_json FROM {} ORDER BY list_order ASC", *table));
  if (!st) return err(st.error());
  state->stmt.emplace(std::move(*st));
  // Comes after the prepare, which still needs `g` for its connection.
  if (!state->own) state->guard.emplace(std::move(g));
  return std::unique_ptr<CollectionReader>(new CollectionReader(std::move(state)));
}

// Gives one item per call, then an empty optional at the end; an error means the read itself
// failed. A row with no text or with text that does not parse is passed over, so a valid, a broken
// and a valid row give two items and then the end.
Result<std::optional<Json>> CollectionReader::next() {
  for (;;) {
    auto r = state_->stmt->step();
    if (!r) return err(r.error());
    if (!*r) return std::optional<Json>();
    auto text = state_->stmt->column_text(0);
    if (!text) continue;
    if (auto v = parse_json_strict(*text)) return std::optional<Json>(std::move(*v));
  }
}

// Builds the whole list in memory. An error partway discards what was gathered, so a short list is
// never returned as a complete one.
Result<Json> read_collection(Storage& storage, std::string_view key) {
  auto reader = CollectionReader::open(storage, key);
  if (!reader) return err(reader.error());
  Json out = Json::array();
  for (;;) {
    auto item = (*reader)->next();
    if (!item) return err(item.error());
    if (!*item) return out;
    out.push_back(std::move(**item));
  }
}

namespace {

// `held` is a write still waiting. With a value it wins outright; without one it stands for a
// waiting delete, so the stored row is ignored and the seeded default or the fallback answers.
Json read_setting(Storage& storage, std::string_view key, const Json& fallback, const std::optional<Storage::HeldSetting>& held) {
  if (held && held->value) return *held->value;
  if (is_collection_key(key)) {
    // A waiting delete of a collection reads as an empty list, whatever the table still holds.
    if (held) return Json::array();
    auto items = read_collection(storage, key);
    // A failed read also becomes an empty array here; callers that must tell the two apart use
    // read_collection, which passes the error on.
    return items ? std::move(*items) : Json::array();
  }
  std::optional<std::string> text;
  bool found = false;
  if (!held) {
    // The guard lives only in this block, so parsing happens after it is released.
    auto g = storage.read();
    auto st = sql::Stmt::prepare(g.db(), "SELECT value_json FROM app_settings WHERE key = ?1");
    if (st) {
      st->bind(1, key);
      auto r = st->step();
      if (r && *r) {
        found = true;
        text = st->column_text(0);
      }
    }
  }
  if (found) {
    if (text) {
      if (auto v = parse_json_strict(*text)) return std::move(*v);
    }
    // A row that exists but cannot be read gives the caller's fallback, not the seeded default:
    // seeds stand in only for keys that have no row.
    return fallback;
  }
  if (auto seeded = seeded_value(key)) return *seeded;
  return fallback;
}

}  // namespace

// Sees waiting writes, so a value just handed to set_setting_later is read back before it reaches
// the database.
Json storage_get(Storage& storage, std::string_view key, const Json& fallback) {
  return read_setting(storage, key, fallback, storage.held_setting(key));
}

// Ignores waiting writes and answers from the database alone, with the same defaults for a key
// without a row.
Json storage_get_stored(Storage& storage, std::string_view key, const Json& fallback) {
  return read_setting(storage, key, fallback, std::nullopt);
}

// Queues a write, or a delete when there is no value. An OK here means only that the write was
// accepted; `done` receives the outcome. When the check fails, the error is returned and `done` is
// not called.
Status set_setting_later(Storage& storage, std::string key, std::optional<Json> value,
                         std::function<void(const Status&)> done) {
  if (value) {
    secrets::remember_in(key, *value);  // before anything could log it
    if (auto st = check_setting(key, *value); !st) return st;
  }
  if (!storage.write_setting_later(std::move(key), std::move(value), std::move(done))) return err(write_refused_text());
  return ok_status();
}

// Writes before it returns, waiting for the lock if need be. The check comes ahead of the lock, so
// a refused value never waits for it.
Status storage_set(Storage& storage, std::string_view key, const Json& value) {
  secrets::remember_in(key, value);  // before anything could log it
  if (auto st = check_setting(key, value); !st) return st;
  if (is_collection_key(key)) {
    auto g = storage.lock();
    return replace_collection(g.db(), key, value);
  }
  auto g = storage.lock();
  return upsert_setting(g.db(), key, value, now_ms());
}

// Only the two listed languages are taken from the setting; any other value, such as "fr" or null,
// falls back to the system's language. Storage may be null, for callers that have no database
// open.
std::string interface_language(Storage* storage) {
  const Json language = storage != nullptr ? storage_get(*storage, "ui.language") : Json(nullptr);
  if (language == "en" || language == "zh-CN") return language.get<std::string>();
  return locale::system_ui_language();
}

// Empties a collection, or removes one setting's row. After that a read of the setting answers its
// seeded default, if it has one. Deleting a key that has no row succeeds.
Status store_delete(Storage& storage, std::string_view key) {
  auto g = storage.lock();
  if (auto table = collection_table(key)) return sql::exec(g.db(), fmt::format("DELETE FROM {}", *table).c_str());
  auto st = sql::Stmt::prepare(g.db(), "DELETE FROM app_settings WHERE key = ?1");
  if (!st) return err(st.error());
  st->bind(1, key);
  return st->run();
}

// Gathers what is stored, without waiting writes or defaults for keys that have no row. Text that
// does not parse is reported as null, so the key still shows; a row without text is left out. The
// map puts the keys in order.
Result<Json> all_settings(Storage& storage, const std::vector<std::string>& excluded) {
  std::map<std::string, Json> sorted;
  {
    auto g = storage.read();
    auto st = sql::Stmt::prepare(g.db(), "SELECT key, value_json FROM app_settings");
    if (!st) return err(st.error());
    auto read = sql::each_row(*st, [&] {
      auto key = st->column_text(0);
      auto text = st->column_text(1);
      if (!key || !text || excluded_key(excluded, *key)) return;
      auto v = parse_json_strict(*text);
      sorted[*key] = v ? std::move(*v) : Json(nullptr);
    });
    if (!read) return err(read.error());
  }
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

// Estimates the size of the settings and the named collections as JSON without loading them. A row
// with key "a" and value "true" counts 1 + 4 + 8 = 13. Keys that are not collections are skipped.
Result<std::uint64_t> stored_json_bytes(Storage& storage, const std::vector<std::string>& collections) {
  // The cast to BLOB makes length() count bytes; on text it counts characters, which comes out too
  // low for non-ASCII content. The coalesce covers an empty table, where sum() is NULL.
  std::string sql = "SELECT coalesce(sum(length(CAST(key AS BLOB)) + length(CAST(value_json AS BLOB)) + 8), 0) FROM app_settings";
  for (const auto& key : collections) {
    if (auto table = collection_table(key)) {
      // UNION ALL is needed because a plain UNION drops duplicate rows: two tables with equal sums
      // would be counted once.
      sql += fmt::format(" UNION ALL SELECT coalesce(sum(length(CAST(raw_json AS BLOB)) + 2), 0) FROM {}", *table);
    }
  }
  std::uint64_t total = 0;
  auto g = storage.lock();
  auto st = sql::Stmt::prepare(g.db(), sql.c_str());
  if (!st) return err(st.error());
  auto read = sql::each_row(*st, [&] { total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->column_int(0))); });
  if (!read) return err(read.error());
  return total;
}

// Members are destroyed in reverse, so the statement goes before the transaction and the lock is
// released last. The lock is held for the import's whole life, and other writers wait for it.
struct Import::State {
  Storage::Guard guard;
  sql::Transaction tx;
  // Taken once, so every setting and meta row of one import carries the same time.
  std::int64_t now = 0;
  std::optional<sql::Stmt> insert;
  std::string_view table;
  std::int64_t order = 0;
  std::set<std::string> kept;  // history ids added since the caller began
  // Also tells that the temporary table of replaced recordings exists.
  bool history_replaced = false;
  // Set when the import itself wrote "stats"; commit then has to add the kept records to those
  // totals.
  bool stats_written = false;
  // Tells the destructor whether there is still something to roll back.
  bool committed = false;
};

namespace {

constexpr const char* kHistoryTable = "history_records";

// Copies the log into the database and cuts it to nothing. A reader still
// on an older snapshot (a backup being written) can keep it from
// finishing: it is then given back the next time the log starts over.
void give_back_log(sqlite3* db) {
  // Waits at most about a second for readers, then sets the connection's timeout to five seconds
  // for later work.
  sqlite3_busy_timeout(db, 1000);
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // Only logged: the data is already committed or rolled back by now, and an uncut log costs disk
  // space, not correctness.
  if (rc != SQLITE_OK) {
    log::warn("vokra::storage", "[storage] the write-ahead log could not be given back yet: {}", sqlite3_errmsg(db));
  }
}

// Lets a set of any size be bound as the one parameter of json_each(?1). An empty set gives [],
// and NOT IN over that matches every row, so nothing is kept.
std::string ids_json(const std::set<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return compact_dump(out);
}

}  // namespace

Import::Import(std::unique_ptr<State> state) : state_(std::move(state)) {}

Import::~Import() {
  if (!state_) return;
  // The insert statement is finalized before the transaction ends.
  state_->insert.reset();
  if (!state_->committed) {
    state_->tx.rollback();
    // Comes after the rollback, because a checkpoint cannot run while this connection has a write
    // transaction open. A large import may have spilled pages into the log even though none of
    // them count.
    give_back_log(state_->guard.db());
  }
}

// Takes the lock, opens the transaction and then copies the ids to keep. A null `added` keeps
// nothing, so a history that is started is replaced whole.
Result<std::unique_ptr<Import>> Import::begin(Storage& storage, std::shared_ptr<const AddedRecords> added) {
  auto g = storage.lock();
  auto tx = sql::Transaction::begin(g.db());
  if (!tx) return err(tx.error());
  // The values are matched to State's members by position, so a new member must be added in the
  // same place here.
  auto state = std::unique_ptr<State>(new State{std::move(g), std::move(*tx), now_ms(), std::nullopt, {}, 0, {}, false, false, false});
  // Read with the lock held: every add committed before it has been noted.
  if (added) state->kept = added->ids();
  return std::unique_ptr<Import>(new Import(std::move(state)));
}

// Writes the given keys over the stored ones; stored keys the import does not name stay as they
// are. A value that is not an object counts as no settings and is not an error.
Status Import::settings(const Json& settings, const std::vector<std::string>& excluded) {
  secrets::remember_in("", settings);
  if (!settings.is_object()) return ok_status();
  // Points into the caller's JSON instead of copying it, and fixes the order of the writes by key.
  std::map<std::string, const Json*> sorted;
  for (auto it = settings.begin(); it != settings.end(); ++it) sorted[it.key()] = &it.value();
  for (const auto& [key, value] : sorted) {
    if (excluded_key(excluded, key)) continue;
    if (auto s = upsert_setting(state_->guard.db(), key, *value, state_->now); !s) return s;
    if (key == "stats") state_->stats_written = true;
  }
  return ok_status();
}

// Clears the table for `key` and prepares the insert that add_item uses, so it must come before
// the first item. Starting another collection ends the one before.
Status Import::start_collection(std::string_view key) {
  auto table = collection_table(key);
  if (!table) return err("unknown collection");
  state_->insert.reset();
  sqlite3* db = state_->guard.db();
  if (*table == kHistoryTable) {
    // The records it replaces are remembered with their recordings, and the
    // ones added since the caller began stay, above all it adds.
    const std::string kept = ids_json(state_->kept);
    // The table belongs to the connection and can outlast an import, hence both the IF NOT EXISTS
    // and the clearing.
    if (auto s = sql::exec(db, "CREATE TEMP TABLE IF NOT EXISTS replaced_recordings (path TEXT PRIMARY KEY); "
                               "DELETE FROM temp.replaced_recordings");
        !s)
      return s;
    // The order matters: the recording paths are noted first, because the second statement deletes
    // the rows they come from. OR IGNORE lets several records name the same file.
    for (const char* text :
         {"INSERT OR IGNORE INTO temp.replaced_recordings SELECT audio_file_path FROM history_records "
          "WHERE audio_file_path IS NOT NULL AND audio_file_path <> '' AND id NOT IN (SELECT value FROM json_each(?1))",
          "DELETE FROM history_records WHERE id NOT IN (SELECT value FROM json_each(?1))"}) {
      auto st = sql::Stmt::prepare(db, text);
      if (!st) return err(st.error());
      st->bind(1, std::string_view(kept));
      if (auto s = st->run(); !s) return s;
    }
    // Moves the kept records below zero, since imported items are numbered from 0. Kept orders 0,
    // 1 and 2 have a maximum of 2 and become -3, -2 and -1: still in their own order, and ahead of
    // the import.
    if (auto s = sql::exec(db, "UPDATE history_records SET list_order = list_order - "
                               "(SELECT MAX(list_order) FROM history_records) - 1");
        !s)
      return s;
    state_->history_replaced = true;
  } else if (auto s = sql::exec(db, fmt::format("DELETE FROM {}", *table).c_str()); !s) {
    return s;
  }
  auto st = sql::Stmt::prepare(db, insert_sql(*table));
  if (!st) return err(st.error());
  state_->insert.emplace(std::move(*st));
  state_->table = *table;
  state_->order = 0;
  return ok_status();
}

// Adds one item to the collection started last. With "b" kept, the items a, b and c store a as 0
// and c as 1: a skipped item uses up no order number.
Status Import::add_item(const Json& item) {
  if (!state_->insert) return err("no collection was started");
  // A record kept from after the caller began is the newer one.
  if (state_->table == kHistoryTable && state_->kept.contains(member_id(item))) return ok_status();
  return insert_item(*state_->insert, state_->table, state_->order++, item);
}

// The text is stored as a JSON string, the form meta_value requires when it reads the entry back.
Status Import::meta(const MetaEntry& entry) {
  auto st = sql::Stmt::prepare(state_->guard.db(),
                               "INSERT INTO db_meta (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
                               "updated_at = excluded.updated_at");
  if (!st) return err(st.error());
  const std::string text = canonical_dump(Json(entry.value));
  st->bind(1, std::string_view(entry.key)).bind(2, std::string_view(text)).bind(3, state_->now);
  return st->run();
}

// Estimates, inside the open transaction, the disk space still needed to finish: the growth of the
// main file plus a cache's worth of pages yet to reach the log. An in-memory database needs none.
Result<std::uint64_t> Import::bytes_to_settle() {
  sqlite3* db = state_->guard.db();
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return std::uint64_t{0};
  auto pages = sql::query_int(db, "PRAGMA page_count");
  if (!pages) return err(pages.error());
  auto page_size = sql::query_int(db, "PRAGMA page_size");
  if (!page_size) return err(page_size.error());
  auto cache = sql::query_int(db, "PRAGMA cache_size");
  if (!cache) return err(cache.error());
  std::error_code ec;
  const std::uint64_t on_disk = std::filesystem::file_size(file, ec);
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *pages)) * static_cast<std::uint64_t>(*page_size);
  // In WAL mode the page count already includes this transaction's pages while the file does not.
  // A file at least that large needs no growth; if its size cannot be read, the whole database is
  // counted.
  const std::uint64_t growth = !ec && size > on_disk ? size - on_disk : (ec ? size : 0);
  // A negative cache size is in KiB; each page goes to the log with a frame header.
  const std::uint64_t cache_pages =
      *cache < 0 ? static_cast<std::uint64_t>(-*cache) * 1024 / static_cast<std::uint64_t>(*page_size) : static_cast<std::uint64_t>(*cache);
  // With a cache size of -2000 and 4096-byte pages, that is 2000 * 1024 / 4096 = 500 pages, and
  // 500 * 4120 = 2,060,000 bytes for the log.
  return growth + cache_pages * (static_cast<std::uint64_t>(*page_size) + 24);
}

// Lists the recordings that only replaced records named. Call it after the last history item, so
// that files the new records name are left out, and before commit, which drops the table it reads.
Result<std::vector<std::string>> Import::unnamed_replaced_recordings() {
  std::vector<std::string> out;
  if (!state_->history_replaced) return out;
  // The inner IS NOT NULL is essential: a single NULL in the list would make NOT IN true for no
  // path, and the answer would come back empty.
  auto st = sql::Stmt::prepare(state_->guard.db(),
                               "SELECT path FROM temp.replaced_recordings WHERE path NOT IN "
                               "(SELECT audio_file_path FROM history_records WHERE audio_file_path IS NOT NULL)");
  if (!st) return err(st.error());
  for (;;) {
    auto r = st->step();
    if (!r) return err(r.error());
    if (!*r) return out;
    if (auto path = st->column_text(0)) out.push_back(std::move(*path));
  }
}

// If a step before the transaction's own commit fails, `committed` stays false and the destructor
// undoes the whole import.
Status Import::commit() {
  state_->insert.reset();
  sqlite3* db = state_->guard.db();
  // If the import brought no "stats", the stored totals were not overwritten and are left alone.
  if (state_->history_replaced && state_->stats_written && !state_->kept.empty()) {
    // The totals came with the import; the records kept count on top of them.
    auto st = sql::Stmt::prepare(db, "SELECT coalesce(sum(char_count), 0), coalesce(sum(duration_sec), 0) FROM "
                                     "history_records WHERE id IN (SELECT value FROM json_each(?1))");
    if (!st) return err(st.error());
    const std::string kept = ids_json(state_->kept);
    st->bind(1, std::string_view(kept));
    auto r = st->step();
    if (!r) return err(r.error());
    // Two kept records of 120 and 80 characters add 200 to the imported total, and their durations
    // likewise.
    if (*r) add_to_history_totals(db, st->column_int(0), st->column_double(1));
  }
  if (state_->history_replaced) {
    // Dropped inside the transaction, so a failed commit brings it back along with everything
    // else.
    if (auto s = sql::exec(db, "DROP TABLE IF EXISTS temp.replaced_recordings"); !s) return s;
  }
  if (auto s = state_->tx.commit(); !s) return s;
  state_->committed = true;
  // Must follow the commit, since the log can be copied back only once the transaction is over.
  give_back_log(db);
  return ok_status();
}

// Runs a whole import from values already in memory. Any early return destroys `import`, which
// rolls everything back, so a bad list at the end also undoes the settings written first.
Status import_settings(Storage& storage, const Json& settings, const std::vector<std::string>& excluded,
                       const std::optional<Json>& prompt_presets, const std::optional<Json>& app_prompt_rules,
                       const std::vector<CollectionReplacement>& more, const std::optional<MetaEntry>& meta) {
  auto import = Import::begin(storage);
  if (!import) return err(import.error());
  Import& in = **import;
  if (auto s = in.settings(settings, excluded); !s) return s;
  // Holds pointers into the arguments, which outlive the loop. The lists are applied in this
  // order, so a key that comes again in `more` replaces the earlier list.
  std::vector<std::pair<std::string_view, const Json*>> lists;
  if (prompt_presets) lists.emplace_back("promptPresets", &*prompt_presets);
  if (app_prompt_rules) lists.emplace_back("appPromptRules", &*app_prompt_rules);
  for (const auto& c : more) lists.emplace_back(c.key, &c.items);
  for (const auto& [key, items] : lists) {
    if (!items->is_array()) return err(fmt::format("The value for {} must be a JSON array", key));
    if (auto s = in.start_collection(key); !s) return s;
    for (const auto& item : *items) {
      if (auto s = in.add_item(item); !s) return s;
    }
  }
  if (meta) {
    if (auto s = in.meta(*meta); !s) return s;
  }
  return in.commit();
}

// A best-effort measure: a query that fails leaves its figure as it was instead of raising an
// error. Names that are not collections are skipped.
DatabasePages database_pages(Storage& storage, const std::vector<std::string>& keys) {
  DatabasePages out;
  auto g = storage.read();
  sqlite3* db = g.db();
  if (auto size = sql::query_int(db, "PRAGMA page_size"); size && *size > 0) out.page_size = static_cast<std::uint64_t>(*size);
  if (auto free = sql::query_int(db, "PRAGMA freelist_count"); free && *free > 0) {
    out.free_bytes = static_cast<std::uint64_t>(*free) * out.page_size;
  }
  // Each b-tree by its name, so the statistics walk only the ones asked for.
  auto names = sql::Stmt::prepare(db, "SELECT name FROM sqlite_schema WHERE tbl_name = ?1 AND type IN ('table', 'index')");
  auto pages = sql::Stmt::prepare(db, "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?1");
  // dbstat exists only in SQLite builds that include it; without it the prepare fails, and the
  // page size and free bytes are still returned.
  if (!names || !pages) return out;
  for (const auto& key : keys) {
    auto table = collection_table(key);
    if (!table) continue;
    names->reset();
    names->bind(1, *table);
    bool counted = true;
    // The names include the table's indexes as well, because their pages are freed along with it.
    auto read = sql::each_row(*names, [&] {
      auto name = names->column_text(0);
      if (!name) return true;
      pages->reset();
      pages->bind(1, std::string_view(*name));
      auto p = pages->step();
      if (p && *p) out.held_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, pages->column_int(0)));
      counted = static_cast<bool>(p);
      return counted;
    });
    // Part of a figure is none: the pages a collection holds credit a
    // restore, so a count cut short is not passed off as the whole.
    if (!read || !counted) {
      // Clears the sum for all keys, including those already counted; the page size and free bytes
      // stay.
      out.held_bytes = 0;
      return out;
    }
  }
  return out;
}

// Answers nothing for a missing row, a failed read, text that does not parse or a value that is
// not a string; callers cannot tell these apart.
std::optional<std::string> meta_value(Storage& storage, std::string_view key) {
  auto g = storage.lock();
  auto st = sql::Stmt::prepare(g.db(), "SELECT value_json FROM db_meta WHERE key = ?1");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = st->column_text(0);
  if (!text) return std::nullopt;
  auto v = parse_json_strict(*text);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace vokra::storage
