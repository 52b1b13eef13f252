/*
 * Turns a JSON query into SQL over history_records and answers with a page of records or a count.
 * One step picks the fields out of the query, the next makes the WHERE text and its pattern, and
 * both readers go through the two, so the list and the count select by the same conditions.
 */
#include "storage/history_query.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/list_answer.h"
#include "storage/json_fields.h"
#include "storage/sqlite_util.h"

namespace vokra::storage {

// A member of the wrong type is treated as absent, not refused: a limit of 10.0 thus means no
// limit.
HistoryQuery history_query(const Json& query) {
  HistoryQuery q;
  if (!query.is_object()) return q;
  if (auto it = query.find("keyword"); it != query.end() && it->is_string()) q.keyword = it->get<std::string>();
  if (auto it = query.find("favoriteOnly"); it != query.end() && it->is_boolean()) q.favorite_only = it->get<bool>();
  if (auto it = query.find("limit"); it != query.end()) q.limit = json_int(*it);
  if (auto it = query.find("offset"); it != query.end()) q.offset = json_int(*it);
  return q;
}

std::string prepare_keyword(const std::string& keyword) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(keyword);
  int32_t begin = 0;
  int32_t end = s.length();
  while (begin < end) {
    UChar32 c = s.char32At(begin);
    if (!u_isUWhiteSpace(c)) break;
    begin += U16_LENGTH(c);
  }
  while (end > begin) {
    int32_t prev = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString trimmed(s, begin, end - begin);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

HistoryFilter build_history_filter(const HistoryQuery& q) {
  std::vector<std::string> terms;
  HistoryFilter f;
  if (q.favorite_only) terms.emplace_back("favorite = 1");
  if (q.keyword) {
    std::string k = prepare_keyword(*q.keyword);
    // A keyword of white space alone is empty by now and filters nothing.
    if (!k.empty()) {
      // The keyword is plain text: its own % and _ must not act as wildcards.
      terms.emplace_back("LOWER(raw_json) LIKE ?1 ESCAPE '\\'");
      std::string escaped;
      for (char c : k) {
        // Going byte by byte is enough, since UTF-8 has no ASCII bytes inside longer characters.
        // The keyword 50%_a ends as the pattern %50\%\_a%.
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
      }
      f.pattern = "%" + escaped + "%";
    }
  }
  if (!terms.empty()) f.clause = fmt::format("WHERE {}", fmt::join(terms, " AND "));
  return f;
}

Result<Json> history_list(Storage& storage, const Json& query, std::size_t max_items, std::uint64_t max_bytes) {
  const HistoryQuery q = history_query(query);
  const HistoryFilter f = build_history_filter(q);
  std::string paging;
  // An offset counts only beside a limit of at least 1, as SQLite takes OFFSET only after LIMIT. A
  // limit of 0 means no paging, not an empty page; limit 20 with offset -5 gives LIMIT 20 OFFSET
  // 0.
  if (q.limit && *q.limit >= 1)
    paging = fmt::format(" LIMIT {} OFFSET {}", *q.limit, q.offset && *q.offset >= 1 ? *q.offset : 0);
  const std::string text = fmt::format("SELECT raw_json FROM history_records {} ORDER BY list_order ASC{}", f.clause, paging);
  ListAnswer out(max_items, max_bytes);
  auto g = storage.read();
  auto st = sql::Stmt::prepare(g.db(), text);
  if (!st) return err(st.error());
  // The clause contains ?1 only when there is a pattern, so the two must be tested together.
  if (f.pattern) st->bind(1, std::string_view(*f.pattern));
  auto read = sql::each_row(*st, [&] {
    auto raw = st->column_text(0);
    if (!raw) return true;
    auto v = parse_json_strict(*raw);
    // A page past the bound stops at its first record too many.
    return !v || out.add(std::move(*v), raw->size());
  });
  if (!read) return err(read.error());
  return out.take();
}

std::int64_t history_count(Storage& storage, const Json& query) {
  const HistoryFilter f = build_history_filter(history_query(query));
  auto g = storage.read();
  auto st = sql::Stmt::prepare(g.db(), fmt::format("SELECT COUNT(*) FROM history_records {}", f.clause));
  if (!st) return 0;
  if (f.pattern) st->bind(1, std::string_view(*f.pattern));
  auto r = st->step();
  if (!r || !*r) return 0;
  return st->column_int(0);
}

}  // namespace vokra::storage
