#include "storage/legacy_import.h"

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/paths.h"
#include "storage/regular_vfs.h"
#include "storage/sqlite_util.h"
#include "storage/storage_time.h"

namespace vokra::storage {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vokra::storage";
constexpr const char* kMarker = "electron_data_migrated_v2";

struct TableCopy {
  const char* table;
  const char* columns;
};

constexpr std::array<TableCopy, 5> kTables{{
    {"history_records",
     "id, list_order, timestamp, favorite, char_count, duration_sec, is_empty, app_id, app_name, audio_file_path, raw_json"},
    {"manual_corrections", "id, list_order, created_at, history_id, raw_json"},
    {"feedback_queue", "id, list_order, created_at, history_id, status, raw_json"},
    {"prompt_presets", "id, list_order, name, raw_json"},
    {"app_prompt_rules", "id, list_order, app_id, name, enabled, priority, raw_json"},
}};

constexpr const char* kUpsertTail =
    " VALUES (?1, ?2, ?3)\nON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = "
    "excluded.updated_at";

std::int64_t copy_settings(sqlite3* src, sqlite3* dst) {
  auto sel = sql::Stmt::prepare(src, "SELECT key, value_json, updated_at FROM app_settings");
  if (!sel) return 0;
  auto tx = sql::Transaction::begin(dst);
  auto up = sql::Stmt::prepare(dst, std::string("INSERT INTO app_settings (key, value_json, updated_at)") + kUpsertTail);
  if (!tx || !up) return 0;
  std::int64_t count = 0;
  for (;;) {
    auto r = sel->step();
    if (!r || !*r) break;
    if (sel->column_type(0) != SQLITE_TEXT || sel->column_type(1) != SQLITE_TEXT || sel->column_type(2) != SQLITE_INTEGER)
      continue;
    up->reset();
    up->bind(1, std::string_view(*sel->column_text(0)))
        .bind(2, std::string_view(*sel->column_text(1)))
        .bind(3, sel->column_int(2));
    if (up->run()) ++count;
  }
  return tx->commit() ? count : 0;
}

std::int64_t copy_legacy_table(sqlite3* src, sqlite3* dst, const char* table, const char* columns) {
  auto tx = sql::Transaction::begin(dst);
  if (!tx) return 0;
  auto existing = sql::query_int(dst, fmt::format("SELECT COUNT(*) FROM {}", table));
  const std::int64_t have = existing ? *existing : 0;
  if (have > 0) {
    log::info(kTarget, "Table {} already has {} rows, skipping", table, have);
    return 0;
  }
  auto sel = sql::Stmt::prepare(src, fmt::format("SELECT {} FROM {} ORDER BY list_order ASC", columns, table));
  if (!sel) {
    log::warn(kTarget, "Cannot read source table {}: {}", table, sel.error());
    return 0;
  }
  const int n = sel->column_count();
  std::vector<std::string> ph;
  for (int i = 1; i <= n; ++i) ph.push_back(fmt::format("?{}", i));
  auto ins = sql::Stmt::prepare(dst, fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", table, columns,
                                                 fmt::format("{}", fmt::join(ph, ", "))));
  if (!ins) return 0;
  std::int64_t count = 0;
  for (;;) {
    auto r = sel->step();
    if (!r || !*r) break;
    ins->reset();
    for (int i = 0; i < n; ++i) ins->bind_value(i + 1, sel->column_value(i));
    if (ins->run()) ++count;
  }
  return tx->commit() ? count : 0;
}

}  // namespace

void import_legacy_data(Storage& storage) {
  auto g = storage.lock();
  sqlite3* dst = g.db();
  auto done = sql::query_int(dst, std::string("SELECT COUNT(*) > 0 FROM db_meta WHERE key = '") + kMarker + "'");
  if (done && *done) {
    log::info(kTarget, "Electron data migration already done, skipping");
    return;
  }
  std::optional<std::filesystem::path> found;
  if (auto roaming = paths::roaming_app_data()) {
    for (const char* folder : {"Vokra", "vokra", "Vokra-dev", "vokra-dev"}) {
      auto candidate = *roaming / folder / "vokra.db";
      std::error_code ec;
      if (fs::exists(candidate, ec)) {
        found = candidate;
        break;
      }
    }
  }
  if (!found) {
    log::info(kTarget, "No Electron vokra.db found, skipping migration");
    return;
  }
  const std::string source_text = paths::to_text(*found);
  log::info(kTarget, "Found Electron DB at: {}", source_text);
  if (auto fd = paths::open_regular_file(*found, paths::Links::Follow); !fd) {
    std::fprintf(stderr, "Warning: Electron data migration failed: Failed to open Electron DB: %s\n", fd.error().c_str());
    return;
  } else {
    ::close(*fd);
  }
  sqlite3* src = nullptr;
  int rc = sqlite3_open_v2(found->c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, sql::regular_only_vfs());
  if (rc != SQLITE_OK) {
    std::string m = src ? sqlite3_errmsg(src) : sqlite3_errstr(rc);
    sqlite3_close_v2(src);
    std::fprintf(stderr, "Warning: Electron data migration failed: Failed to open Electron DB: %s\n", m.c_str());
    return;
  }
  std::vector<std::pair<std::string, std::int64_t>> summary;
  summary.emplace_back("app_settings", copy_settings(src, dst));
  for (const auto& t : kTables) summary.emplace_back(t.table, copy_legacy_table(src, dst, t.table, t.columns));
  const std::int64_t t = now_ms();
  const std::string stamp = std::to_string(t);
  const std::string path_json = Json(source_text).dump();
  for (auto [key, value] : {std::pair<const char*, const std::string*>{kMarker, &stamp},
                            {"electron_data_migrated_at", &stamp},
                            {"electron_db_source_path", &path_json}}) {
    auto up = sql::Stmt::prepare(dst, std::string("INSERT INTO db_meta (key, value_json, updated_at)") + kUpsertTail);
    if (!up) continue;
    up->bind(1, std::string_view(key)).bind(2, std::string_view(*value)).bind(3, t);
    (void)up->run();
  }
  std::string text = "[";
  for (std::size_t i = 0; i < summary.size(); ++i)
    text += fmt::format("{}(\"{}\", {})", i ? ", " : "", summary[i].first, summary[i].second);
  text += "]";
  log::info(kTarget, "Electron data migration complete: {}", text);
  sqlite3_close_v2(src);
}

}  // namespace vokra::storage
