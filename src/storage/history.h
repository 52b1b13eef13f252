// History records: one row per dictation, the record kept whole as JSON with
// indexed copies of a few fields, and the running totals in `stats`.
//
// Invariants: the list is read in ascending `list_order` (newest first); a
// row's `id` never changes once added; every row write and its totals update
// commit together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::storage {

struct StatsTotals {
  std::int64_t total_chars = 0;
  double total_duration_sec = 0.0;
};

// Reads the stored `stats` text; anything unreadable counts as zeros.
StatsTotals read_stats_totals(const std::optional<std::string>& text);

// Adds to the running totals, with the Storage lock held by the caller.
void add_to_history_totals(sqlite3* db, std::int64_t chars, double duration_sec);

Status history_add(Storage& storage, const Json& record);
// Merges the patch's top-level keys (its `id` is ignored). A missing record
// is a quiet success.
Status history_update(Storage& storage, std::string_view id, const Json& patch);
Status history_set_favorite(Storage& storage, std::string_view id, bool favorite);
Status history_delete(Storage& storage, std::string_view id);

}  // namespace vokra::storage
