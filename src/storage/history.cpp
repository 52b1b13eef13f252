/*
 * Adds, changes and deletes history records in SQLite, keeping the stored JSON, the indexed
 * columns and the running totals in step. The three writers follow one path: take the storage
 * lock, begin a transaction, write the row, move the totals, commit last. The totals are moved by
 * differences and not recounted, so the amounts to take off come from the stored JSON, read before
 * the row is changed. Loading and rewriting them is one read-modify-write, which needs the lock
 * held throughout.
 */
#include "storage/history.h"

#include <algorithm>
#include <cmath>

#include "storage/json_fields.h"
#include "storage/pending_recordings.h"
#include "storage/sqlite_util.h"
#include "storage/storage_time.h"

namespace vokra::storage {

namespace {

constexpr const char* kInsert =
    "INSERT INTO history_records (id, list_order, timestamp, favorite, char_count, duration_sec, is_empty, app_id, "
    "app_name, audio_file_path, raw_json)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr const char* kSelectRow = "SELECT list_order, raw_json FROM history_records WHERE id = ?1";
// Neither id nor list_order is set here, so an updated record keeps its place in the list.
constexpr const char* kUpdate =
    "UPDATE history_records SET timestamp=?1, favorite=?2, char_count=?3, duration_sec=?4, is_empty=?5, app_id=?6, "
    "app_name=?7, audio_file_path=?8, raw_json=?9 WHERE id=?10";
constexpr const char* kStatsSelect = "SELECT value_json FROM app_settings WHERE key = 'stats'";
constexpr const char* kStatsUpsert =
    "INSERT INTO app_settings (key, value_json, updated_at) VALUES ('stats', ?1, ?2)\n             ON CONFLICT(key) DO "
    "UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at";

// Column copies derived from the record, whose full text stays in raw_json. Add and update both
// recompute them from the whole record, which keeps the two alike.
struct Indexed {
  std::int64_t timestamp = 0;
  std::int64_t favorite = 0;
  std::int64_t char_count = 0;
  double duration_sec = 0.0;
  std::int64_t is_empty = 0;
  std::optional<std::string> app_id, app_name, audio_file_path;
};

Indexed indexed_of(const Json& r) {
  Indexed x;
  x.timestamp = member_int(r, "timestamp");
  x.favorite = member_bool(r, "favorite") ? 1 : 0;
  x.char_count = member_int(r, "charCount");
  x.duration_sec = member_number(r, "durationSec");
  x.is_empty = member_bool(r, "isEmpty") ? 1 : 0;
  x.app_id = member_string(r, "appId");
  x.app_name = member_string(r, "appName");
  x.audio_file_path = member_string(r, "audioFilePath");
  return x;
}

// Missing, unreadable or non-object text becomes an empty object, so charCount and durationSec
// then read as 0 and such a row takes nothing off the totals.
Json parse_object(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  auto v = parse_json_strict(*text);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

StatsTotals load_totals(sqlite3* db) {
  std::optional<std::string> text;
  if (auto st = sql::Stmt::prepare(db, kStatsSelect)) {
    auto r = st->step();
    if (r && *r) text = st->column_text(0);
  }
  return read_stats_totals(text);
}

// A failed totals write never fails the history change it accompanies.
void write_totals(sqlite3* db, std::int64_t chars, double duration) {
  Json stats = Json::object();
  stats["totalChars"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, chars));
  // JSON has no infinity or NaN; null is stored for them and read_stats_totals reads it back as
  // 0.0.
  if (std::isfinite(duration))
    stats["totalDurationSec"] = duration;
  else
    stats["totalDurationSec"] = nullptr;
  const std::string text = compact_dump(stats);
  auto st = sql::Stmt::prepare(db, kStatsUpsert);
  if (!st) return;
  st->bind(1, std::string_view(text)).bind(2, now_ms());
  (void)st->run();
}

// Adds with the result held between 0 and INT64_MAX: 5 and -8 give 0, and a sum past the top stays
// at INT64_MAX. An overflow with a negative b means both values were far below zero, hence 0.
std::int64_t clamp_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : 0;
  return std::max<std::int64_t>(0, out);
}

// The sign is +1 for a record coming in and -1 for one going: with a total of 100 characters,
// removing a record of 40 leaves 60. The duration stops at 0.0, so rounding over many additions
// and subtractions cannot leave it slightly negative.
void adjust_stats(sqlite3* db, std::int64_t chars, double duration, std::int64_t sign) {
  StatsTotals t = load_totals(db);
  std::int64_t delta = 0;
  if (__builtin_mul_overflow(chars, sign, &delta)) delta = sign > 0 ? INT64_MAX : INT64_MIN;
  write_totals(db, clamp_add(t.total_chars, delta), std::max(0.0, t.total_duration_sec + duration * static_cast<double>(sign)));
}

struct Row {
  std::int64_t list_order = 0;
  std::optional<std::string> raw_json;
};

// nullopt: no such row. An error: the statement failed.
Result<std::optional<Row>> select_row(sqlite3* db, std::string_view id) {
  auto st = sql::Stmt::prepare(db, kSelectRow);
  if (!st) return err(st.error());
  st->bind(1, id);
  auto r = st->step();
  if (!r) return err(r.error());
  if (!*r) return std::optional<Row>{};
  return std::optional<Row>{Row{st->column_int(0), st->column_text(1)}};
}

}  // namespace

void add_to_history_totals(sqlite3* db, std::int64_t chars, double duration_sec) {
  adjust_stats(db, chars, duration_sec, +1);
}

StatsTotals read_stats_totals(const std::optional<std::string>& text) {
  StatsTotals t;
  if (!text) return t;
  auto v = parse_json_strict(*text);
  if (!v || !v->is_object()) return t;
  t.total_chars = member_int(*v, "totalChars");
  t.total_duration_sec = member_number(*v, "totalDurationSec");
  return t;
}

Status history_add(Storage& storage, const Json& record) {
  // Declared before the transaction and so destroyed after it: on early returns too, the
  // transaction ends while the lock is still held.
  auto g = storage.lock();
  sqlite3* db = g.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return err(tx.error());
  // Lists are read in ascending order, so one below the smallest puts the new record first without
  // renumbering the others: with -3 as the lowest, it gets -4.
  auto order = sql::query_int(db, "SELECT COALESCE(MIN(list_order), 0) - 1 FROM history_records");
  if (!order) return err(order.error());
  // COALESCE(MIN, 0) - 1 gives -1 for an empty table as well.
  const Indexed x = indexed_of(record);
  const std::string raw = canonical_dump(record);
  auto st = sql::Stmt::prepare(db, kInsert);
  if (!st) return err(st.error());
  st->bind(1, std::string_view(member_id(record)))
      .bind(2, *order)
      .bind(3, x.timestamp)
      .bind(4, x.favorite)
      .bind(5, x.char_count)
      .bind(6, x.duration_sec)
      .bind(7, x.is_empty)
      .bind(8, x.app_id)
      .bind(9, x.app_name)
      .bind(10, x.audio_file_path)
      .bind(11, std::string_view(raw));
  if (auto s = st->run(); !s) return s;
  adjust_stats(db, x.char_count, x.duration_sec, +1);
  if (auto s = tx->commit(); !s) return s;
  // Told only after the commit, so an add that failed on the way is not reported as present.
  storage.note_added_record(member_id(record));
  note_recording_named(x.audio_file_path);
  return ok_status();
}

Status history_update(Storage& storage, std::string_view id, const Json& patch) {
  auto g = storage.lock();
  sqlite3* db = g.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return err(tx.error());
  auto row = select_row(db, id);
  if (!row) return err(row.error());
  if (!*row) return ok_status();
  Json merged = parse_object((*row)->raw_json);
  // Taken before the merge can overwrite them; the totals later move by new minus old.
  const std::int64_t old_chars = member_int(merged, "charCount");
  const double old_duration = member_number(merged, "durationSec");
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      // The row's identity is fixed at insert; a patch must not make the
      // stored record disagree with the row it lives in.
      if (it.key() == "id") continue;
      // Replaces the top-level value whole: a nested object is not merged into the old one, and a
      // null is stored as null instead of removing the key.
      merged[it.key()] = it.value();
    }
  }
  const Indexed x = indexed_of(merged);
  const std::string raw = canonical_dump(merged);
  auto st = sql::Stmt::prepare(db, kUpdate);
  if (!st) return err(st.error());
  st->bind(1, x.timestamp)
      .bind(2, x.favorite)
      .bind(3, x.char_count)
      .bind(4, x.duration_sec)
      .bind(5, x.is_empty)
      .bind(6, x.app_id)
      .bind(7, x.app_name)
      .bind(8, x.audio_file_path)
      .bind(9, std::string_view(raw))
      .bind(10, id);
  if (auto s = st->run(); !s) return s;
  StatsTotals t = load_totals(db);
  // A charCount going from 40 to 25 gives -15, which turns a total of 100 into 85.
  std::int64_t chars_delta = 0;
  if (__builtin_sub_overflow(x.char_count, old_chars, &chars_delta)) chars_delta = x.char_count > old_chars ? INT64_MAX : INT64_MIN;
  write_totals(db, clamp_add(t.total_chars, chars_delta),
               std::max(0.0, t.total_duration_sec + x.duration_sec - old_duration));
  if (auto s = tx->commit(); !s) return s;
  note_recording_named(x.audio_file_path);
  return ok_status();
}

// Goes through the general update, so the JSON text and the favorite column change together; the
// counts stay as they were and the totals move by 0.
Status history_set_favorite(Storage& storage, std::string_view id, bool favorite) {
  Json patch = Json::object();
  patch["favorite"] = favorite;
  return history_update(storage, id, patch);
}

Status history_delete(Storage& storage, std::string_view id) {
  auto g = storage.lock();
  sqlite3* db = g.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return err(tx.error());
  auto row = select_row(db, id);
  if (!row || !*row) return ok_status();
  const Json stored = parse_object((*row)->raw_json);
  auto del = sql::Stmt::prepare(db, "DELETE FROM history_records WHERE id = ?1");
  if (!del) return err(del.error());
  del->bind(1, id);
  if (auto s = del->run(); !s) return s;
  // Closes the gap in the order: with rows at -3, -2 and -1, deleting -2 moves -1 to -2, while the
  // row at -3 stays.
  auto shift = sql::Stmt::prepare(db, "UPDATE history_records SET list_order = list_order - 1 WHERE list_order > ?1");
  if (!shift) return err(shift.error());
  shift->bind(1, (*row)->list_order);
  if (auto s = shift->run(); !s) return s;
  adjust_stats(db, member_int(stored, "charCount"), member_number(stored, "durationSec"), -1);
  return tx->commit();
}

}  // namespace vokra::storage
