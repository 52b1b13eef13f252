// The settings store: one JSON value per key in `app_settings`, and five
// collection keys that read and replace whole tables.
//
// Stored JSON is compact with object members in ascending key order. A
// collection replacement is all or nothing: it runs inside a savepoint, so
// a failing item leaves the stored collection exactly as it was.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::storage {

std::optional<std::string_view> collection_table(std::string_view key);
bool is_collection_key(std::string_view key);

// Why `value` can never be stored under `key`, decided before any write is
// queued or read back as written; ok when it can.
Status check_setting(std::string_view key, const Json& value);

// How the program writes a setting while it runs (the page's writes and the
// native layer's alike): through the store's writer, read as written from
// now on (Storage::write_setting_later). `done`, when given, gets the
// result on the writer once the write has run. An error at once, with
// nothing queued and `done` never called, when the value can never be
// stored or the writer's queue is full.
Status set_setting_later(Storage& storage, std::string key, std::optional<Json> value,
                         std::function<void(const Status&)> done = {});

// A collection's items in list order; a failed read is an error here, never
// an empty list (a backup must not mistake one for the other).
Result<Json> read_collection(Storage& storage, std::string_view key);

// A collection's items one at a time, in list order, as they stood when the
// reader was opened; a file database's reader holds no lock while it reads.
// Items whose stored text does not parse are left out, as above.
class CollectionReader {
 public:
  static Result<std::unique_ptr<CollectionReader>> open(Storage& storage, std::string_view key);
  ~CollectionReader();
  // The next item; nullopt after the last.
  Result<std::optional<Json>> next();

 private:
  struct State;
  explicit CollectionReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// With the Storage lock held by the caller. `items` must be an array.
Status replace_collection(sqlite3* db, std::string_view key, const Json& items);

// The interface language, "zh-CN" or "en": `ui.language` when it holds one
// of them, else the system's.
std::string interface_language(Storage* storage);

// Deletes a plain key, or empties a collection. Deleting nothing succeeds.
Status store_delete(Storage& storage, std::string_view key);

// Every plain setting except `excluded`, members in ascending key order;
// unparsable values read as null. A database that cannot be read to the
// end is an error, never the settings read before it.
Result<Json> all_settings(Storage& storage, const std::vector<std::string>& excluded);

// The JSON text stored for every plain setting and for the items of the
// named collections, with room for the keys and separators around them:
// what a document of them takes at most before it is compressed.
Result<std::uint64_t> stored_json_bytes(Storage& storage, const std::vector<std::string>& collections);

// A whole collection to replace: its key and its items.
struct CollectionReplacement {
  std::string key;
  Json items;
};

// Upserts every member not excluded (collection keys as plain keys) and
// replaces the given collections (`more` after the two named ones), all in
// one transaction.
// `meta`, when given, is written into `db_meta` in the same transaction, so
// a caller can later tell whether this import was committed.
struct MetaEntry {
  std::string key;
  std::string value;
};
Status import_settings(Storage& storage, const Json& settings, const std::vector<std::string>& excluded,
                       const std::optional<Json>& prompt_presets, const std::optional<Json>& app_prompt_rules,
                       const std::vector<CollectionReplacement>& more = {},
                       const std::optional<MetaEntry>& meta = std::nullopt);

// An import written piece by piece: one transaction, with the Storage lock
// held until it is committed or dropped; dropped, it changes nothing.
// Either way the write-ahead log it grew is given back (checkpointed and
// cut to nothing) before the lock goes, so the database never keeps the
// import twice on disk.
class Import {
 public:
  // `added`: history records added since the import's caller began; a
  // history it replaces keeps them, on top of the items it adds.
  static Result<std::unique_ptr<Import>> begin(Storage& storage, std::shared_ptr<const AddedRecords> added = nullptr);
  ~Import();
  // Upserts every member not excluded (collection keys as plain keys).
  Status settings(const Json& settings, const std::vector<std::string>& excluded);
  // Empties a collection; the items added next fill it in order.
  Status start_collection(std::string_view key);
  Status add_item(const Json& item);
  Status meta(const MetaEntry& entry);
  // Bytes of disk the transaction still takes once committed: what the
  // database file grows by when the log is copied into it, and the changed
  // pages the cache may still write to the log. The log itself is on disk
  // already.
  Result<std::uint64_t> bytes_to_settle();
  // Recording paths that history records this import replaced named, and
  // that no record names now: files nothing will read once it commits.
  Result<std::vector<std::string>> unnamed_replaced_recordings();
  Status commit();

 private:
  struct State;
  explicit Import(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What the database file holds, for counting what a write into it takes at
// its peak: the page size, the bytes of its free pages, and the bytes of the
// pages that the collections `keys` take now (their tables and indexes). A
// figure the database cannot give is 0, which only ever counts more.
struct DatabasePages {
  std::uint64_t page_size = 4096;
  std::uint64_t free_bytes = 0;
  std::uint64_t held_bytes = 0;
};
DatabasePages database_pages(Storage& storage, const std::vector<std::string>& keys);

// A value of `db_meta` as its JSON text (a string's text for a string).
std::optional<std::string> meta_value(Storage& storage, std::string_view key);

}  // namespace vokra::storage
