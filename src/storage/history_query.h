// Reading history: filtered by a keyword and the favourites flag, in pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/list_answer.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::storage {

struct HistoryQuery {
  std::optional<std::string> keyword;
  bool favorite_only = false;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

HistoryQuery history_query(const Json& query);

// Unicode white space trimmed at both ends, then full lower-casing.
std::string prepare_keyword(const std::string& keyword);

// The WHERE clause (empty when nothing filters) and its one optional
// parameter; the SQL is built only from fixed texts.
struct HistoryFilter {
  std::string clause;
  std::optional<std::string> pattern;
};
HistoryFilter build_history_filter(const HistoryQuery& q);

// Newest first; rows that are not valid JSON are left out. A page is
// bounded as every list answer is (common/list_answer.h): one that would
// hold more is refused, not cut.
Result<Json> history_list(Storage& storage, const Json& query, std::size_t max_items = kListAnswerItems,
                          std::uint64_t max_bytes = kListAnswerBytes);
// Counts every matching row regardless of paging; 0 on any database failure.
std::int64_t history_count(Storage& storage, const Json& query);

}  // namespace vokra::storage
