#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>

#include "fixture.h"
#include "storage/history.h"
#include "storage/history_query.h"
#include "storage/settings.h"

namespace vokra::storage::testing {
namespace {

using SettingsTest = TempHome;
using HistoryTest = TempHome;

Json J(const char* text) { return Json::parse(text); }

TEST_F(SettingsTest, ReadFallbacks) {
  Storage& s = open();
  EXPECT_EQ(storage_get(s, "neverWritten"), nullptr);
  EXPECT_EQ(storage_get(s, "neverWritten", 7), 7);
  ASSERT_TRUE(store_delete(s, "activePresetId"));
  EXPECT_EQ(storage_get(s, "activePresetId", "other"), "intent");  // the seed wins over the caller's default
  {
    auto g = s.lock();
    ASSERT_EQ(sqlite3_exec(g.db(), "INSERT INTO app_settings VALUES ('broken', '{not json', 0)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(storage_get(s, "broken"), nullptr);
  EXPECT_EQ(storage_get(s, "broken", "dflt"), "dflt");
  EXPECT_TRUE(store_delete(s, "missingKey"));
}

TEST_F(SettingsTest, StoredJsonIsCompactAndSorted) {
  Storage& s = open();
  ASSERT_TRUE(storage_set(s, "nested", J(R"({"z":1,"a":{"y":"中文","b":[{"d":1,"c":2}]},"m":1.5})")));
  EXPECT_EQ(peek().text("SELECT value_json FROM app_settings WHERE key='nested'"),
            R"({"a":{"b":[{"c":2,"d":1}],"y":"中文"},"m":1.5,"z":1})");
  ASSERT_TRUE(storage_set(s, "History", J("{}")));  // keys are case-sensitive: a plain setting
  EXPECT_EQ(storage_get(s, "History"), J("{}"));
  EXPECT_EQ(storage_get(s, "history"), J("[]"));
}

// A backup reads a collection record by record for as long as packing
// takes; dictations go on writing meanwhile, and the backup keeps the
// records of the moment it began.
TEST_F(SettingsTest, ACollectionBeingReadHoldsNoWriterBack) {
  Storage& s = open();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(history_add(s, Json{{"id", id}}));
  auto reader = CollectionReader::open(s, "history");
  ASSERT_TRUE(reader) << reader.error();
  auto first = (*reader)->next();
  ASSERT_TRUE(first && *first);
  auto written = std::async(std::launch::async, [&] { return history_add(s, Json{{"id", "d"}}).ok(); });
  if (written.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The future's end waits for the write, and the write for the reader:
    // the reader goes first, or the test would hang instead of failing.
    reader->reset();
    written.wait();
    FAIL() << "the write waited for the reader";
  }
  EXPECT_TRUE(written.get());
  std::vector<std::string> ids{(**first)["id"].get<std::string>()};
  for (;;) {
    auto item = (*reader)->next();
    ASSERT_TRUE(item) << item.error();
    if (!*item) break;
    ids.push_back((**item)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  reader->reset();
  EXPECT_EQ(read_collection(s, "history")->size(), 4u);
}

// A restore writes its import in one transaction for as long as the
// archive takes to read; a setting or a collection read meanwhile (a key
// press reads a few) answers at once with what was committed before it,
// and the restore's data once it commits.
TEST_F(SettingsTest, ReadsGoPastAnImportInProgress) {
  Storage& s = open();
  ASSERT_TRUE(storage_set(s, "ui.language", "en"));
  ASSERT_TRUE(history_add(s, Json{{"id", "old"}}));
  // Declared first, so a failed check drops the import before waiting for the reads.
  std::future<std::pair<Json, Json>> read;
  auto import = Import::begin(s);
  ASSERT_TRUE(import) << import.error();
  ASSERT_TRUE((*import)->settings(Json{{"ui.language", "de"}}, {}));
  ASSERT_TRUE((*import)->start_collection("history"));
  ASSERT_TRUE((*import)->add_item(Json{{"id", "restored"}}));
  read = std::async(std::launch::async, [&] {
    return std::make_pair(storage_get(s, "ui.language"), storage_get(s, "history"));
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the reads waited for the import";
  const auto [language, history] = read.get();
  EXPECT_EQ(language, "en");
  EXPECT_EQ(history, J(R"([{"id":"old"}])"));
  ASSERT_TRUE((*import)->commit());
  import->reset();
  EXPECT_EQ(storage_get(s, "ui.language"), "de");
  EXPECT_EQ(storage_get(s, "history"), J(R"([{"id":"restored"}])"));
  // What is written after the import lands on top of it.
  ASSERT_TRUE(storage_set(s, "ui.language", "fr"));
  EXPECT_EQ(storage_get(s, "ui.language"), "fr");
}

TEST_F(SettingsTest, CollectionRoundTripAndColumns) {
  Storage& s = open();
  ASSERT_TRUE(storage_set(s, "promptPresets", J(R"([{"id":"p3","name":"c"},{"name":"a","id":"p1"},{"id":"p2"}])")));
  EXPECT_EQ(storage_get(s, "promptPresets"), J(R"([{"id":"p3","name":"c"},{"id":"p1","name":"a"},{"id":"p2"}])"));
  EXPECT_EQ(storage_get(s, "promptPresets").at(1).begin().key(), "id");  // members come back sorted
  ASSERT_TRUE(storage_set(s, "appPromptRules", J(R"([{"id":5,"priority":1.5}])")));
  auto p = peek();
  EXPECT_EQ(p.text("SELECT id || ',' || enabled || ',' || priority FROM app_prompt_rules"), "unknown,1,0");
  ASSERT_TRUE(storage_set(s, "history", J(R"([{"id":"h","charCount":1.5,"durationSec":2,"favorite":1}])")));
  EXPECT_EQ(p.text("SELECT char_count || ',' || duration_sec || ',' || favorite FROM history_records"), "0,2.0,0");
  ASSERT_TRUE(store_delete(s, "appPromptRules"));
  EXPECT_EQ(storage_get(s, "appPromptRules"), J("[]"));
}

TEST_F(SettingsTest, CollectionReplacementIsAllOrNothing) {
  Storage& s = open();
  const Json before = J(R"([{"id":"a"},{"id":"b"}])");
  ASSERT_TRUE(storage_set(s, "manualCorrections", before));
  struct Case {
    const char* name;
    Json value;
  };
  for (const Case& c : {Case{"duplicate id", J(R"([{"id":"x"},{"id":"x"}])")},
                        Case{"two without id", J(R"([{"n":1},{"n":2}])")}, Case{"object", J(R"({"id":"x"})")},
                        Case{"string", Json("[]")}, Case{"null", Json(nullptr)}}) {
    auto r = storage_set(s, "manualCorrections", c.value);
    EXPECT_FALSE(r) << c.name;
    if (!r && c.value.is_array()) {
      EXPECT_NE(r.error().find("UNIQUE"), std::string::npos) << r.error();
    } else if (!r) {
      EXPECT_EQ(r.error(), "The value for manualCorrections must be a JSON array");
    }
    EXPECT_EQ(storage_get(s, "manualCorrections"), before) << c.name;
  }
  ASSERT_TRUE(storage_set(s, "manualCorrections", J("[]")));
  EXPECT_EQ(storage_get(s, "manualCorrections"), J("[]"));
}

TEST_F(SettingsTest, ImportSettingsIsOneTransaction) {
  Storage& s = open();
  ASSERT_TRUE(storage_set(s, "appPromptRules", J(R"([{"id":"r0"}])")));
  auto bad = import_settings(s, J(R"({"a":1,"history":[1],"skip":2})"), {"skip"}, J(R"([{"id":"p"}])"),
                             J(R"([{"id":"r"},{"id":"r"}])"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(storage_get(s, "a"), nullptr);
  EXPECT_EQ(storage_get(s, "promptPresets"), J("[]"));
  EXPECT_EQ(storage_get(s, "appPromptRules"), J(R"([{"id":"r0"}])"));

  ASSERT_TRUE(import_settings(s, J(R"({"a":1,"history":[1],"skip":2})"), {"skip"}, J(R"([{"id":"p"}])"), std::nullopt));
  EXPECT_EQ(storage_get(s, "a"), 1);
  EXPECT_EQ(storage_get(s, "skip"), nullptr);
  EXPECT_EQ(peek().text("SELECT value_json FROM app_settings WHERE key='history'"), "[1]");  // plain row
  EXPECT_EQ(storage_get(s, "history"), J("[]"));
  EXPECT_EQ(storage_get(s, "appPromptRules"), J(R"([{"id":"r0"}])"));  // not given: unchanged
  Json all = all_settings(s, {"shortcutPTT"}).value();
  EXPECT_FALSE(all.contains("shortcutPTT"));
  EXPECT_EQ(all["a"], 1);
  std::string prev;
  for (auto it = all.begin(); it != all.end(); ++it) {
    EXPECT_LT(prev, it.key());
    prev = it.key();
  }
}

// ---- history ----

std::string order_of(const TempHome::Peek& p) {
  return p.text("SELECT group_concat(id || '@' || list_order, ' ') FROM (SELECT * FROM history_records ORDER BY list_order)")
      .value_or("");
}

// A damaged page part-way through a table: SQLite reads the rows before
// it, then fails the step that reaches it. Every reader that walks rows
// answers that failure; none hands on the rows before it as all there are.
TEST_F(HistoryTest, AReadThatFailsPartWayIsAnErrorNotTheRowsBeforeIt) {
  Storage& s = open();
  const std::string filler(900, 'x');
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(history_add(s, Json{{"id", "r" + std::to_string(i)}, {"text", filler}}));
    ASSERT_TRUE(storage_set(s, "k" + std::to_string(i), filler));
  }
  const long long page_size = peek().integer("PRAGMA page_size");
  std::vector<long long> damaged;
  for (const char* table : {"history_records", "app_settings"}) {
    const std::string leaves = fmt::format("FROM dbstat WHERE name = '{}' AND pagetype = 'leaf'", table);
    ASSERT_GT(peek().integer("SELECT count(*) " + leaves), 4) << table;
    // The middle leaf by page number: rows on either side of it are read.
    damaged.push_back(peek().integer(fmt::format("SELECT pageno {} ORDER BY pageno LIMIT 1 OFFSET (SELECT count(*) / 2 {})", leaves, leaves)));
  }
  storage_.reset();
  {
    std::fstream file(paths::database_path(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    for (long long page : damaged) {
      file.seekp((page - 1) * page_size);
      file.put('\0');  // no page type a b-tree page can have
    }
  }
  Storage& damaged_store = open();
  auto list = history_list(damaged_store, Json::object());
  ASSERT_FALSE(list) << list->size() << " records answered as the whole history";
  EXPECT_NE(list.error().find("malformed"), std::string::npos) << list.error();
  auto settings = all_settings(damaged_store, {});
  ASSERT_FALSE(settings) << settings->size() << " settings answered as all of them";
  EXPECT_NE(settings.error().find("malformed"), std::string::npos) << settings.error();
  auto bytes = stored_json_bytes(damaged_store, {"history"});
  EXPECT_FALSE(bytes) << *bytes << " bytes counted";
}

TEST_F(HistoryTest, ListOrderAfterAddDeleteAndBulkReplace) {
  Storage& s = open();
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(history_add(s, Json{{"id", id}}));
  auto p = peek();
  EXPECT_EQ(order_of(p), "d@-4 c@-3 b@-2 a@-1");
  ASSERT_TRUE(history_delete(s, "c"));
  EXPECT_EQ(order_of(p), "d@-4 b@-3 a@-2");
  ASSERT_TRUE(history_delete(s, "d"));
  EXPECT_EQ(order_of(p), "b@-4 a@-3");
  ASSERT_TRUE(history_delete(s, "nope"));
  ASSERT_TRUE(storage_set(s, "history", J(R"([{"id":"x"},{"id":"y"},{"id":"z"}])")));
  ASSERT_TRUE(history_add(s, Json{{"id", "n"}}));
  EXPECT_EQ(order_of(p), "n@-1 x@0 y@1 z@2");
  auto list = history_list(s, nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0]["id"], "n");
}

TEST_F(HistoryTest, TotalsFollowAddsUpdatesAndDeletes) {
  Storage& s = open();
  auto stats = [&] { return peek().text("SELECT value_json FROM app_settings WHERE key='stats'").value_or(""); };
  ASSERT_TRUE(history_add(s, J(R"({"id":"a","charCount":100,"durationSec":5.0})")));
  ASSERT_TRUE(history_add(s, J(R"({"id":"b","charCount":12.0,"durationSec":3})")));  // 12.0 is no integer
  EXPECT_EQ(stats(), R"({"totalChars":100,"totalDurationSec":8.0})");
  ASSERT_TRUE(history_update(s, "a", J(R"({"charCount":120,"durationSec":6.5})")));
  EXPECT_EQ(stats(), R"({"totalChars":120,"totalDurationSec":9.5})");
  ASSERT_TRUE(history_add(s, J(R"({"id":"big","charCount":1000})")));
  ASSERT_TRUE(storage_set(s, "stats", J(R"({"totalChars":7.5,"totalDurationSec":"x","extra":1})")));
  ASSERT_TRUE(history_delete(s, "big"));  // clamped at zero, stray keys dropped
  EXPECT_EQ(stats(), R"({"totalChars":0,"totalDurationSec":0.0})");
  // A duplicate id is refused and leaves the totals alone.
  auto dup = history_add(s, J(R"({"id":"a","charCount":5})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: history_records.id");
  EXPECT_EQ(stats(), R"({"totalChars":0,"totalDurationSec":0.0})");
  ASSERT_TRUE(history_add(s, J(R"({"id":"inf","durationSec":1e308})")));
  ASSERT_TRUE(history_add(s, J(R"({"id":"inf2","durationSec":1e308})")));
  EXPECT_EQ(stats(), R"({"totalChars":0,"totalDurationSec":null})");  // not finite
  ASSERT_TRUE(history_add(s, J(R"({"id":"one","durationSec":1})")));
  EXPECT_EQ(stats(), R"({"totalChars":0,"totalDurationSec":1.0})");  // null reads as 0
}

TEST_F(HistoryTest, PatchMergesTopLevelAndKeepsIdentity) {
  Storage& s = open();
  ASSERT_TRUE(history_add(s, J(R"({"id":"r","meta":{"a":1,"b":2},"audioFilePath":"/x.wav","appName":"Ed"})")));
  ASSERT_TRUE(history_update(s, "r", J(R"({"id":"evil","meta":{"c":3},"audioFilePath":null,"favorite":true})")));
  auto p = peek();
  EXPECT_EQ(p.text("SELECT raw_json FROM history_records WHERE id='r'"),
            R"({"appName":"Ed","audioFilePath":null,"favorite":true,"id":"r","meta":{"c":3}})");
  EXPECT_EQ(p.integer("SELECT audio_file_path IS NULL AND favorite = 1 FROM history_records WHERE id='r'"), 1);
  ASSERT_TRUE(history_set_favorite(s, "r", false));
  EXPECT_EQ(p.integer("SELECT favorite FROM history_records WHERE id='r'"), 0);
  ASSERT_TRUE(history_update(s, "r", J("[1,2]")));  // not an object: row rewritten unchanged
  ASSERT_TRUE(history_set_favorite(s, "ghost", true));
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM history_records"), 1);
  ASSERT_TRUE(history_add(s, Json("just text")));
  EXPECT_EQ(p.text("SELECT raw_json FROM history_records WHERE id='unknown'"), R"("just text")");
}

TEST_F(HistoryTest, UpdateReportsStatementErrorsAndChangesNothing) {
  Storage& s = open();
  ASSERT_TRUE(history_add(s, J(R"({"id":"r","charCount":3})")));
  {
    auto g = s.lock();
    ASSERT_EQ(sqlite3_exec(g.db(),
                           "CREATE TRIGGER no_updates BEFORE UPDATE ON history_records "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  auto r = history_update(s, "r", J(R"({"charCount":50})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused by test");
  auto f = history_set_favorite(s, "r", true);
  ASSERT_FALSE(f);
  EXPECT_EQ(peek().text("SELECT value_json FROM app_settings WHERE key='stats'"), R"({"totalChars":3,"totalDurationSec":0.0})");
  {
    auto g = s.lock();
    ASSERT_EQ(sqlite3_exec(g.db(), "DROP TABLE history_records", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_FALSE(history_update(s, "r", J("{}")));  // a failing read is an error, not "not found"
  EXPECT_EQ(history_count(s, nullptr), 0);
  EXPECT_FALSE(history_list(s, nullptr));
}

TEST_F(HistoryTest, QueryTable) {
  Storage& s = open();
  // Oldest first, so the list reads them back in reverse.
  const char* records[] = {
      R"({"id":"r1","text":"Abc def","favorite":true})",
      R"({"id":"r2","text":"50 percent","favorite":false})",
      R"({"id":"r3","text":"a_c and ÄÖ","favorite":true})",
      R"({"id":"r4","text":"äö lower","favorite":false})",
      R"({"id":"r5","text":"50% done"})",
  };
  for (const char* r : records) ASSERT_TRUE(history_add(s, J(r)));
  struct Case {
    const char* query;
    const char* ids;
  };
  const Case cases[] = {
      {"null", "r5 r4 r3 r2 r1"},
      {R"("not an object")", "r5 r4 r3 r2 r1"},
      {R"({"keyword":"ABC"})", "r1"},
      {R"({"keyword":"abc"})", "r1"},
      {R"({"keyword":"50%"})", "r5"},  // % and _ are text, not wildcards
      {R"({"keyword":"a_c"})", "r3"},
      {R"({"keyword":"%"})", "r5"},
      {R"({"keyword":"ÄÖ"})", "r4"},  // lowered to äö; stored ÄÖ is not folded by LOWER
      {R"({"keyword":" \u3000\t "})", "r5 r4 r3 r2 r1"},
      {R"({"keyword":"\u3000ABC\u3000"})", "r1"},
      {R"({"keyword":5})", "r5 r4 r3 r2 r1"},
      {R"({"favoriteOnly":true})", "r3 r1"},
      {R"({"favoriteOnly":true,"keyword":"c"})", "r3 r1"},
      {R"({"favoriteOnly":"yes"})", "r5 r4 r3 r2 r1"},
      {R"({"limit":0,"offset":2})", "r5 r4 r3 r2 r1"},
      {R"({"limit":-1,"offset":2})", "r5 r4 r3 r2 r1"},
      {R"({"limit":10.0,"offset":2})", "r5 r4 r3 r2 r1"},
      {R"({"limit":2})", "r5 r4"},
      {R"({"limit":2,"offset":-5})", "r5 r4"},
      {R"({"limit":2,"offset":3})", "r2 r1"},
      {R"({"limit":2,"offset":4})", "r1"},
      {R"({"limit":2,"offset":99})", ""},
      {R"({"keyword":"text"})", "r5 r4 r3 r2 r1"},  // key names match too
  };
  for (const Case& c : cases) {
    auto list = history_list(s, J(c.query));
    ASSERT_TRUE(list) << c.query;
    std::string ids;
    for (const auto& r : *list) ids += (ids.empty() ? "" : " ") + r["id"].get<std::string>();
    EXPECT_EQ(ids, c.ids) << c.query;
    Json unpaged = J(c.query);
    if (unpaged.is_object()) unpaged.erase("limit"), unpaged.erase("offset");
    EXPECT_EQ(history_count(s, J(c.query)), static_cast<std::int64_t>(history_list(s, unpaged)->size())) << c.query;
  }
  {
    auto g = s.lock();
    ASSERT_EQ(sqlite3_exec(g.db(), "UPDATE history_records SET raw_json='{oops' WHERE id='r2'", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(history_list(s, nullptr)->size(), 4u);  // the bad row is skipped by the list...
  EXPECT_EQ(history_count(s, nullptr), 5);           // ...but still counted
  // The escape character is text as well: a lone backslash finds the record holding one.
  ASSERT_TRUE(history_add(s, J(R"({"id":"r6","text":"C:\\tmp"})")));
  auto slash = history_list(s, J(R"({"keyword":"\\"})"));
  ASSERT_TRUE(slash);
  ASSERT_EQ(slash->size(), 1u);
  EXPECT_EQ((*slash)[0]["id"], "r6");
  EXPECT_EQ(history_count(s, J(R"({"keyword":"\\"})")), 1);
}

}  // namespace
}  // namespace vokra::storage::testing
